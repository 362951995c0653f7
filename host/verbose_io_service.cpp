/*
 * Wraps an I/O service in an object with the same interface that passes each call on unchanged and
 * returns the inner result. Calls that set up or end timers, message sinks, sockets, files,
 * resolvers and limiters also leave a log line when verbose logging is on. Sinks and created
 * objects pass through unwrapped, so callbacks, and later calls on those objects, do not come back
 * through this wrapper.
 */
#include "host/verbose_io_service.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "host/services/host_com_object.h"
#include "host/services/host_log.h"

namespace {

std::string pointer_text(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

// Adds nothing on success; a failure of 0x80004005 appends " -> failed 0x80004005". The verbose
// test is made here, so callers have built `call` by then even when nothing is written.
void log_result(const std::string& call, HRESULT hr) {
    if (!host_log::verbose()) return;
    char code[32] = "";
    if (FAILED(hr)) std::snprintf(code, sizeof code, " -> failed 0x%08X", static_cast<unsigned>(hr));
    host_log::write(call + code);
}

// Holds one reference on the wrapped service from construction to destruction, so the inner
// service stays alive as long as the wrapper does.
class CVerboseIoService final : public host_com_object<IAsynIoService_reserved_stubs> {
public:
    explicit CVerboseIoService(IAsynIoService* service) : _service_ptr(service) { _service_ptr->AddRef(); }

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        // Answers with the wrapper itself and does not ask the inner service, so a caller that
        // queries for the interface again stays on the logged path. Both identifiers give the same
        // pointer, as COM identity requires.
        if (iid == IID_IUnknown || iid == IID_IAsynIoService) {
            AddRef();
            *out = static_cast<IAsynIoService*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT SetTimer(IAsynTimerEvents* sink, std::uint32_t timer_id, std::uint32_t period_ms,
                     std::int32_t repeat) override {
        // The call comes first so that its result can be logged; a callback may therefore run
        // before the line is written. Timer 7 with 500 ms and repeat 0 reads "id 7, 500 ms, once".
        const HRESULT hr = _service_ptr->SetTimer(sink, timer_id, period_ms, repeat);
        log_result("timer set: sink " + pointer_text(sink) + " id " + std::to_string(timer_id) + ", " +
                       std::to_string(period_ms) + " ms" + (repeat != 0 ? ", repeating" : ", once"),
                   hr);
        return hr;
    }
    HRESULT KillTimer(IAsynTimerEvents* sink, std::uint32_t timer_id) override {
        const HRESULT hr = _service_ptr->KillTimer(sink, timer_id);
        // The sink pointer and id are printed as in the line for setting a timer, so the two can
        // be matched in the log.
        log_result("timer killed: sink " + pointer_text(sink) + " id " + std::to_string(timer_id), hr);
        return hr;
    }
    HRESULT KillTimers(IAsynTimerEvents* sink) override {
        const HRESULT hr = _service_ptr->KillTimers(sink);
        log_result("timers killed: sink " + pointer_text(sink), hr);
        return hr;
    }

    HRESULT RegisterMessageSink(IAsynMessageEvents* sink) override {
        const HRESULT hr = _service_ptr->RegisterMessageSink(sink);
        // The pointer is only printed, never dereferenced, so the line does not depend on the sink
        // still existing after the call.
        log_result("message sink registered: " + pointer_text(sink), hr);
        return hr;
    }
    HRESULT UnregisterMessageSink(IAsynMessageEvents* sink) override {
        const HRESULT hr = _service_ptr->UnregisterMessageSink(sink);
        log_result("message sink unregistered: " + pointer_text(sink), hr);
        return hr;
    }
    // Messages are passed on without a log line, as are the state, operation and piece calls
    // below; their results reach only the caller.
    HRESULT PostMessage(IAsynMessageEvents* sink, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override {
        return _service_ptr->PostMessage(sink, a, b, c);
    }
    HRESULT SendMessage(IAsynMessageEvents* sink, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) override {
        return _service_ptr->SendMessage(sink, a, b, c);
    }

    HRESULT GetState() override { return _service_ptr->GetState(); }

    HRESULT CreateOperation(IAsynIoOperationEvents* sink, IAsynIoOperation** out) override {
        return _service_ptr->CreateOperation(sink, out);
    }
    HRESULT CompleteOperation(IAsynIoOperation* operation) override {
        return _service_ptr->CompleteOperation(operation);
    }

    HRESULT CreateTcpListener(IAsynTcpListener** out) override {
        // The line reports the outcome and not the new object, so several listeners or sockets
        // cannot be told apart by it.
        const HRESULT hr = _service_ptr->CreateTcpListener(out);
        log_result("TCP listener created", hr);
        return hr;
    }
    HRESULT CreateTcpSocket(IAsynTcpSocket** out) override {
        const HRESULT hr = _service_ptr->CreateTcpSocket(out);
        log_result("TCP socket created", hr);
        return hr;
    }
    HRESULT CreateUdpSocket(IAsynUdpSocket** out) override {
        const HRESULT hr = _service_ptr->CreateUdpSocket(out);
        log_result("UDP socket created", hr);
        return hr;
    }
    HRESULT CreateFile(IAsynIoOperation* operation, std::uint64_t size, std::uint32_t path_length,
                       const char* path) override {
        const HRESULT hr = _service_ptr->CreateFile(operation, size, path_length, path);
        // Built from the given length, so the path needs no terminating NUL. A null path gives an
        // empty name, because constructing a string from null is undefined.
        const std::string name = path != nullptr ? std::string(path, path_length) : std::string();
        // Says "started" because success here means only that the request was accepted; the
        // operation object stands for the rest of the work.
        log_result("file creation started: " + name + " (" + std::to_string(size) + " bytes)", hr);
        return hr;
    }

    HRESULT CreateResolver(IAsynDnsResolver** out) override {
        const HRESULT hr = _service_ptr->CreateResolver(out);
        log_result("name resolver created", hr);
        return hr;
    }

    HRESULT CreateSpeedLimiter(ISpeedLimiter** out) override {
        const HRESULT hr = _service_ptr->CreateSpeedLimiter(out);
        log_result("speed limiter created", hr);
        return hr;
    }
    HRESULT CreateThrottledTcpSocket(IAsynTcpSocket* socket, ISpeedLimiter* limiter, IAsynTcpSocket** out) override {
        // The socket and limiter go in as received, which works because the creating calls above
        // hand out the inner service's own objects.
        const HRESULT hr = _service_ptr->CreateThrottledTcpSocket(socket, limiter, out);
        log_result("throttled TCP socket created", hr);
        return hr;
    }

    HRESULT GetPieceSize(std::uint32_t* size) override { return _service_ptr->GetPieceSize(size); }
    // The piece comes straight from the inner service and goes back to it by the same pointer, so
    // the wrapper keeps no account of lent pieces.
    HRESULT LendPiece(void** piece) override { return _service_ptr->LendPiece(piece); }
    HRESULT TakeBackPiece(void* piece) override { return _service_ptr->TakeBackPiece(piece); }

private:
    // Private, so the object cannot be put on the stack or deleted from outside; its life is
    // governed by its reference count.
    ~CVerboseIoService() { _service_ptr->Release(); }

    IAsynIoService* _service_ptr;
};

}  // namespace

// `service` must not be null, since the constructor calls AddRef on it at once. The caller keeps
// its own reference.
IAsynIoService* create_verbose_io_service(IAsynIoService* service) { return new CVerboseIoService(service); }
