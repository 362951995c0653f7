// The upload rate a peer connection achieves against the rate the upload
// logic sets for its class, over ten (and sixty) seconds of manual time.
//
// Each row drives the kernel's send path as an upload does: a peer
// connection (emule_socket_wrapper, with upload_limit on) gets the class's
// rate through set_upload_rate and, each time its send queue drains, one
// 184320-byte block of file data in the kernel's part packets (8192 bytes of
// data each); the connection hands them to the host's upload scheduler, which
// paces them onto a socket that takes every send at once. The rates are the
// kernel's own, read with default settings: the refused anti-leech class,
// the choking limit of a full-priority peer, the per-peer rate, the partner
// class and sub tasks.
//
// Counters: set_Bps, achieved_Bps (every byte the socket took, headers
// included, divided by the seconds), deviation_pct and within_20pct (1 when
// |deviation| <= 20%).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "emule/emule_package.h"
#include "emule/emule_part_transfer.h"
#include "emule/emule_socket_handler.h"
#include "emule/emule_socket_wrapper.h"
#include "host/services/asyn_io_service.h"
#include "host/services/upload_scheduler.h"
#include "platform/host_api/p2p_transfer_layer.h"
#include "platform/win32/clock.h"
#include "plugin/asyn_io_service.h"
#include "plugin/upload_manager.h"
#include "runtime/setting_accessors.h"
#include "task/emule_upload_logic.h"

namespace {

constexpr std::uint32_t block_size = 184320;

// A socket that takes every send whole, counting its bytes, and answers the
// first receives with `script` (the peer's first packet); later receives
// stay pending until Close.
class counting_socket final : public IAsynTcpSocket {
public:
    counting_socket(IAsynIoService* service, std::string script) : _service(service), _script(std::move(script)) {}
    std::uint64_t bytes = 0;

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IAsynTcpSocket) {
            *out = static_cast<IAsynTcpSocket*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the stack of the run; references are not counted.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    HRESULT Send(IAsynIoOperation* operation) override {
        if (_closed) return E_FAIL;
        std::uint32_t offset = 0, length = 0;
        operation->GetWindow(&offset, &length);
        bytes += length;
        operation->SetResult(0, length);
        return _service->CompleteOperation(operation);
    }
    HRESULT SendAll(IAsynIoOperation* operation) override { return Send(operation); }
    HRESULT Receive(IAsynIoOperation* operation) override {
        if (_closed || _pending != nullptr) return E_FAIL;
        if (_script.empty()) {
            operation->AddRef();
            _pending = operation;
            return S_OK;
        }
        std::uint8_t* buffer = nullptr;
        std::uint32_t offset = 0, length = 0;
        operation->GetBuffer(&buffer);
        operation->GetWindow(&offset, &length);
        const std::size_t count = std::min<std::size_t>(length, _script.size());
        std::memcpy(buffer + offset, _script.data(), count);
        _script.erase(0, count);
        operation->SetResult(0, static_cast<std::uint32_t>(count));
        return _service->CompleteOperation(operation);
    }
    HRESULT ReceiveAll(IAsynIoOperation* operation) override { return Receive(operation); }
    HRESULT Close() override {
        _closed = true;
        if (_pending != nullptr) {
            IAsynIoOperation* operation = _pending;
            _pending = nullptr;
            operation->SetResult(995, 0);
            _service->CompleteOperation(operation);
            operation->Release();
        }
        return S_OK;
    }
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
    std::string _script;
    IAsynIoOperation* _pending = nullptr;
    bool _closed = false;
};

// The transfer layer's connection over that socket (an accepted one).
class socket_connection final : public IP2pConnection_reserved_stubs {
public:
    explicit socket_connection(IAsynTcpSocket* socket) : _socket(socket) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IAsynTcpSocket) return _socket->QueryInterface(iid, out);
        if (iid == IID_IUnknown || iid == IID_IP2pConnection) {
            *out = static_cast<IP2pConnection*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Receive(IAsynIoOperation* operation) override { return _socket->Receive(operation); }
    HRESULT GetTimeout(std::uint32_t* value) override {
        *value = 0;
        return S_OK;
    }
    HRESULT SetTimeout(std::uint32_t) override { return S_OK; }
    HRESULT IsConnected() override { return S_OK; }

private:
    IAsynTcpSocket* _socket;
};

// The uploading side of one peer: on every drained send queue it sends the
// next block of file data, cut into part packets as the kernel cuts them.
class uploader final : public emule_socket_handler {
public:
    explicit uploader(std::int32_t rate) : _wrapper(this) { _wrapper.set_upload_rate(rate); }
    emule_socket_wrapper& wrapper() { return _wrapper; }
    bool ready = false;

    void send_block() {
        std::vector<std::uint8_t> data(block_size, 0x5A);
        for (std::uint32_t offset = 0; offset < block_size;) {
            const std::uint32_t chunk = next_chunk(block_size - offset);
            emule_package packet(0x46, 0xE3);
            packet.write_hash(std::string_view("0123456789abcdef"));
            packet.write_u32(static_cast<std::uint32_t>(_start + offset));
            packet.write_u32(static_cast<std::uint32_t>(_start + offset + chunk));
            packet.write_bytes(data.data() + offset, chunk);
            _wrapper.send(packet, static_cast<std::uint32_t>(_start), true);
            offset += chunk;
        }
        _start += block_size;
    }

    std::size_t header_size() override { return 5; }
    bool parse_header(const std::uint8_t* header, std::size_t length, std::uint32_t& body_length) override {
        if (length < 5 || (header[0] != 0xE3 && header[0] != 0xC5)) return false;
        std::uint32_t size = 0;
        std::memcpy(&size, header + 1, 4);
        if (size == 0 || size > (1u << 20)) return false;
        body_length = size;
        return true;
    }
    void on_packet(const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t) override {
        if (ready) return;
        ready = true;
        send_block();
    }
    void prepare_encryption() override {}
    void on_connected() override {}
    void on_closed() override {}
    void on_error(std::uint32_t, std::string_view) override {}
    void on_handshake_done() override {}
    void on_send_queue_empty() override {
        if (sending) send_block();
    }
    bool sending = true;

private:
    emule_socket_wrapper _wrapper;
    std::uint64_t _start = 0;
};

// The peer's first packet: a queue rank (0xE3 0x5C, u32 1).
std::string first_packet() {
    const std::uint8_t bytes[] = {0xE3, 5, 0, 0, 0, 0x5C, 1, 0, 0, 0};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::int32_t class_rate(std::int64_t which) {
    switch (which) {
    case 0:
        return emule_upload_logic::refused_class_rate;
    case 1:
        return get_choking_speed_limit();
    case 2:
        return get_upload_datarate();
    case 3:
        return get_partner_upload_datarate();
    default:
        return get_subtask_upload_datarate();
    }
}

const char* class_name(std::int64_t which) {
    switch (which) {
    case 0:
        return "refused anti-leech class";
    case 1:
        return "choked full-priority peer";
    case 2:
        return "per-peer rate";
    case 3:
        return "partner class";
    default:
        return "sub task";
    }
}

// `state.range(1)` seconds of manual time for the class `state.range(0)`.
void class_upload_rate(benchmark::State& state) {
    const std::int32_t rate = class_rate(state.range(0));
    const auto seconds = static_cast<std::uint64_t>(state.range(1));
    double achieved = 0;
    kp_clock::use_manual();
    for (auto _ : state) {
        host_io_service io;
        asyn_io_service::replace(io.service());
        {
            host_upload_scheduler scheduler(io);
            upload_manager::replace(scheduler.service());
            counting_socket socket(io.service(), first_packet());
            socket_connection connection(&socket);
            {
                uploader peer(rate);
                peer.wrapper().attach(&connection);
                io.poll();
                if (!peer.ready) {
                    state.SkipWithError("the connection did not become ready");
                } else {
                    // The bytes of the first turn count: they go at the
                    // start of the measured interval.
                    for (std::uint64_t ms = 0; ms < seconds * 1000; ++ms) {
                        io.advance_ms(1);
                        io.poll();
                    }
                }
                achieved = static_cast<double>(socket.bytes) / static_cast<double>(seconds);
                peer.sending = false;
                peer.wrapper().close();
                io.poll();
            }
            upload_manager::destroy();
        }
        asyn_io_service::destroy();
    }
    kp_clock::use_real();
    const double deviation = 100.0 * (achieved - rate) / rate;
    state.counters["set_Bps"] = rate;
    state.counters["achieved_Bps"] = achieved;
    state.counters["deviation_pct"] = deviation;
    state.counters["within_20pct"] = std::fabs(deviation) <= 20.0 ? 1 : 0;
    state.SetLabel(class_name(state.range(0)));
}
BENCHMARK(class_upload_rate)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {10, 60}})
    ->ArgNames({"class", "seconds"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
