// singleton2: a process-wide object that its getter creates on first use and
// that the kernel's stop deletes. The getter and destroy run on the kernel
// thread, or under the global lock while the kernel starts.
#pragma once

template <typename T>
class singleton2 {
public:
    // The object, created when there is none.
    static T* instance() {
        if (_instance_ptr == nullptr) _instance_ptr = new T();
        return _instance_ptr;
    }
    // The object, or null when none exists; creates nothing.
    static T* existing() { return _instance_ptr; }
    // Deletes the object (if any) and clears the pointer.
    static void destroy() {
        T* doomed = _instance_ptr;
        _instance_ptr = nullptr;
        delete doomed;
    }

protected:
    singleton2() = default;
    ~singleton2() = default;

private:
    static inline T* _instance_ptr = nullptr;
};
