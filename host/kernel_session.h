// kernel_session: a kp_host instance started for one command that drives the
// kernel through its host API (get, share, tasks): the instance, the ITravik
// face the module registered, and the folder in the home where the tasks'
// configuration files live. Also the small host-side helpers those
// commands share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/command_line.h"
#include "host/host_instance.h"
#include "platform/host_api/string_setter.h"
#include "platform/host_api/task_object.h"
#include "platform/host_api/travik.h"

class kernel_session {
public:
    explicit kernel_session(const host_options& options) : _instance(options) {}
    // Stops what is still running.
    ~kernel_session();
    kernel_session(const kernel_session&) = delete;
    kernel_session& operator=(const kernel_session&) = delete;

    // Prepares the home, starts the kernel and takes its ITravik face. False
    // with a one-line reason in `error`.
    bool open(std::string& error);
    // Lets go of ITravik and stops the instance; false with a reason when the
    // module did not let go of its objects.
    bool close(std::string& error);

    ITravik* travik() const { return _travik_ptr; }
    std::uint16_t listen_port() const { return _instance.listen_port(); }
    // Runs `work` on the kernel thread and waits for it.
    void call_on_kernel_thread(const std::function<void()>& work) { _instance.call_on_kernel_thread(work); }
    // Writes [start, start + length) of the local file `path` into the task
    // through its data output, as the host's other transfer methods feed a
    // task (on the kernel thread, in blocks of 184320 bytes, resource id
    // `resource_id`), then has the host sync what it wrote at once, so the
    // task checks the last part without waiting for the sync interval.
    // False with a one-line reason in `error`.
    bool feed_task(IEmuleTask* task, const std::string& path, std::uint64_t start, std::uint64_t length,
                   const std::string& resource_id, std::string& error);
    const host_home& home() const { return _instance.home(); }
    // HOME/config: the configuration folder handed to the task operations.
    const std::string& config_folder() const { return _config_folder; }

private:
    host_instance _instance;
    ITravik* _travik_ptr = nullptr;
    std::string _config_folder;
    bool _open = false;
};

// An IStringSetter on the host's stack: it keeps what the kernel assigns.
// It is not reference counted (the kernel never keeps it past the call).
class host_text_setter final : public IStringSetter {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT assign(std::uint32_t length, const char* characters) override;

    const std::string& text() const { return _text; }

private:
    std::string _text;
};

// An IStringListSetter on the host's stack (the sink of GetDownloadFiles):
// it keeps the strings the kernel assigns. Not reference counted.
class host_string_list_setter final : public IStringListSetter {
public:
    HRESULT QueryInterface(const IID&, void** out) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT Assign(std::uint32_t count, const string_list_entry* entries) override;

    const std::vector<std::string>& items() const { return _items; }

private:
    std::vector<std::string> _items;
};

// The text of a NUL-terminated field of a record, never past the field.
std::string record_field_text(const char* field, std::size_t size);

// "12.3 MiB", "512 B", ...
std::string byte_count_text(std::uint64_t bytes);

// 32 upper-case hexadecimal digits.
std::string hash_text(const std::uint8_t* hash16);

// `path` made absolute with its links resolved; `path` itself when it
// cannot be resolved.
std::string absolute_path(const std::string& path);

// The current working folder; empty when it cannot be found.
std::string current_folder();

// The last component of `path` (what follows its last '/').
std::string base_name(const std::string& path);

// The free bytes for an unprivileged writer on the file system of `folder`;
// false when that cannot be found.
bool free_bytes(const std::string& folder, std::uint64_t& out);
