// The host's upload scheduler: the rate a paced socket achieves against the
// rate it was set to, over a minute of manual time, for the rates the kernel
// asks for; and what one send costs through the scheduler compared with the
// same send straight on the socket.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "host/services/asyn_io_service.h"
#include "host/services/upload_scheduler.h"
#include "platform/win32/clock.h"

namespace {

// A socket that takes every send and completes it through the service (on
// a later turn), counting the bytes.
class instant_socket final : public IAsynTcpSocket {
public:
    explicit instant_socket(IAsynIoService* service) : _service(service) {}
    std::uint64_t bytes = 0;

    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Send(IAsynIoOperation* operation) override {
        std::uint32_t offset = 0, length = 0;
        operation->GetWindow(&offset, &length);
        bytes += length;
        operation->SetResult(0, length);
        return _service->CompleteOperation(operation);
    }
    HRESULT Receive(IAsynIoOperation*) override { return E_NOTIMPL; }
    HRESULT ReceiveAll(IAsynIoOperation*) override { return E_NOTIMPL; }
    HRESULT SendAll(IAsynIoOperation* operation) override { return Send(operation); }
    HRESULT Close() override { return S_OK; }
    HRESULT Connect(IAsynIoOperation*, std::uint32_t, const char*, std::uint16_t, std::uint32_t) override {
        return E_NOTIMPL;
    }
    HRESULT GetLocalAddress(socket_address*) override { return E_FAIL; }
    HRESULT GetRemoteAddress(socket_address*) override { return E_FAIL; }
    HRESULT SetOption1(std::uint32_t) override { return S_OK; }
    HRESULT SetOption2(std::uint32_t) override { return S_OK; }
    HRESULT ReceiveFrom(IAsynIoOperation*) override { return E_NOTIMPL; }
    HRESULT SendTo(IAsynIoOperation*) override { return E_NOTIMPL; }

private:
    IAsynIoService* _service;
};

// The kernel's side: one send operation, handed to the scheduler again each
// time it completes (or, without a scheduler, sent straight on the socket).
class resender final : public IAsynIoOperationEvents {
public:
    resender(IAsynIoService* service, IUploadManager* scheduler, IAsynTcpSocket* socket, std::int32_t rate,
             std::uint32_t packet)
        : _scheduler(scheduler), _socket(socket), _rate(rate) {
        service->CreateOperation(this, &_operation);
        _operation->AllocateBuffer(packet);
        _operation->QueryInterface(IID_IUploadOperation, reinterpret_cast<void**>(&_upload));
    }
    ~resender() {
        _upload->Release();
        _operation->Close();
        _operation->Release();
    }
    resender(const resender&) = delete;
    resender& operator=(const resender&) = delete;

    bool resend = true;
    std::uint64_t completions = 0;

    void send() {
        if (_scheduler == nullptr) {
            _socket->Send(_operation);
            return;
        }
        std::uint8_t* buffer = nullptr;
        _operation->GetBuffer(&buffer);
        _upload->Prepare(0, buffer);
        _scheduler->QueueSend(0, _upload, _socket, 0, 0, 1, buffer, 0, _rate, 1);
    }

    HRESULT QueryInterface(const IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnOperationComplete(IAsynIoOperation*) override {
        ++completions;
        if (resend) send();
        return S_OK;
    }

private:
    IUploadManager* _scheduler;
    IAsynTcpSocket* _socket;
    std::int32_t _rate;
    IAsynIoOperation* _operation = nullptr;
    IUploadOperation* _upload = nullptr;
};

// One minute of manual time at the rate `state.range(0)` with packets of
// `state.range(1)` bytes; the counters give the set and achieved rates.
void paced_rate(benchmark::State& state) {
    const auto rate = static_cast<std::int32_t>(state.range(0));
    const auto packet = static_cast<std::uint32_t>(state.range(1));
    constexpr std::uint64_t seconds = 60;
    kp_clock::use_manual();
    double achieved = 0;
    for (auto _ : state) {
        host_io_service io;
        host_upload_scheduler scheduler(io);
        instant_socket socket(io.service());
        {
            resender peer(io.service(), scheduler.service(), &socket, rate, packet);
            peer.send();
            io.poll();
            for (std::uint64_t ms = 0; ms < seconds * 1000; ++ms) {
                io.advance_ms(1);
                io.poll();
            }
            peer.resend = false;
            io.poll();
        }
        achieved = static_cast<double>(socket.bytes) / seconds;
    }
    kp_clock::use_real();
    state.counters["set_Bps"] = rate;
    state.counters["achieved_Bps"] = achieved;
    state.counters["deviation_pct"] = 100.0 * (achieved - rate) / rate;
}
// The lowest anti-leech class, the choking limit, a slow link, the default
// per-peer rate and the default partner and sub-task rate.
BENCHMARK(paced_rate)
    ->Args({100, 10})
    ->Args({3072, 1300})
    ->Args({20000, 10240})
    ->Args({900000, 10240})
    ->Args({3025000, 10240})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One 1300-byte send and its completion per item, without a rate: through
// the scheduler (state.range(0) == 1) or straight on the socket (0). The
// difference is the scheduler's overhead per send.
void send_cost(benchmark::State& state) {
    const bool scheduled = state.range(0) == 1;
    host_io_service io;
    host_upload_scheduler scheduler(io);
    instant_socket socket(io.service());
    resender peer(io.service(), scheduled ? scheduler.service() : nullptr, &socket, -1, 1300);
    peer.resend = false;
    for (auto _ : state) {
        peer.send();
        io.poll();
    }
    if (peer.completions != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("lost completions");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(scheduled ? "through the scheduler" : "straight on the socket");
}
BENCHMARK(send_cost)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
