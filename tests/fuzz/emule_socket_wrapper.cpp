// Fuzz target for the socket wrapper's framing of an accepted connection:
// headers and bodies cut anywhere by the receives, and the hand-over from
// the obfuscation handshake to the packet stream. The wrapper runs under
// the peer protocol handler, on the stand-in host's I/O service, polled
// here until nothing is left to do.
//
// Input: a mode byte, a count byte n (taken modulo 16), n piece sizes, then
// the stream. Each receive delivers at most the next piece size in turn
// (byte value + 1; 255 means "all that is asked for"). Mode bits:
// 0 the stream follows a valid obfuscation handshake and is encrypted with
//   the handshake's keys, so that its plain bytes are what the wrapper
//   decrypts; 1 the peer closes its side after the stream; 2 the peer's
//   task file is 5 GB instead of 1 MB; 3 the peer has no task.
//
// Besides not crashing or reading outside its buffers, every packet the
// handler is given must be as long as its header said, every data event
// must lie inside the file (when the peer has a task), and every error must carry a link error code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emule/emule_limits.h"
#include "emule/emule_p2p_encryptor.h"
#include "emule/emule_package.h"
#include "emule/emule_socket_wrapper.h"
#include "fuzz_support.h"
#include "unit/emule/peer_link_support.h"

using namespace peer_link_test;

using fuzz_support::check;

namespace {

// A host TCP socket whose receives deliver the script in the given pieces.
// Completions go through the host's I/O service, as a real socket's do.
class pieced_socket : public com_object<IAsynTcpSocket> {
public:
    pieced_socket(IAsynIoService* service, std::string script, std::vector<std::size_t> pieces, bool eof)
        : _service(service), _script(std::move(script)), _pieces(std::move(pieces)), _eof(eof) {
        _service->AddRef();
        if (_pieces.empty()) _pieces.push_back(~std::size_t{0});
    }

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IAsynTcpSocket) {
            AddRef();
            *out = static_cast<IAsynTcpSocket*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT Receive(IAsynIoOperation* operation) override {
        if (_closed || _pending != nullptr) return E_FAIL;
        std::uint8_t* buffer = nullptr;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        operation->GetBuffer(&buffer);
        operation->GetWindow(&offset, &length);
        // The wrapper never asks for nothing: it would stall.
        check(length > 0);
        if (_at == _script.size() && !_eof) {
            // The peer stays silent: the receive stays pending until close.
            operation->AddRef();
            _pending = operation;
            return S_OK;
        }
        const std::size_t piece = _pieces[_turn++ % _pieces.size()];
        const std::size_t count = std::min<std::size_t>({_script.size() - _at, piece, length});
        std::memcpy(buffer + offset, _script.data() + _at, count);
        _at += count;
        return complete(operation, 0, static_cast<std::uint32_t>(count));
    }
    HRESULT ReceiveAll(IAsynIoOperation* operation) override { return Receive(operation); }
    HRESULT Send(IAsynIoOperation* operation) override {
        if (_closed) return E_FAIL;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        operation->GetWindow(&offset, &length);
        return complete(operation, 0, length);
    }
    HRESULT SendAll(IAsynIoOperation* operation) override { return Send(operation); }
    HRESULT Close() override {
        _closed = true;
        if (_pending != nullptr) {
            IAsynIoOperation* operation = _pending;
            _pending = nullptr;
            complete(operation, 995, 0);
            operation->Release();
        }
        return S_OK;
    }
    HRESULT Connect(IAsynIoOperation* operation, std::uint32_t, const char*, std::uint16_t, std::uint32_t) override {
        return complete(operation, 0, 0);
    }
    HRESULT GetLocalAddress(socket_address* address) override { return fill(address, 0x0100007F, 40000); }
    HRESULT GetRemoteAddress(socket_address* address) override { return fill(address, 0x0900007F, 4662); }
    HRESULT SetOption1(std::uint32_t) override { return S_OK; }
    HRESULT SetOption2(std::uint32_t) override { return S_OK; }
    HRESULT ReceiveFrom(IAsynIoOperation*) override { return E_NOTIMPL; }
    HRESULT SendTo(IAsynIoOperation*) override { return E_NOTIMPL; }

private:
    ~pieced_socket() override {
        if (_pending != nullptr) _pending->Release();
        _service->Release();
    }
    HRESULT complete(IAsynIoOperation* operation, std::uint32_t error, std::uint32_t bytes) {
        operation->SetResult(error, bytes);
        return _service->CompleteOperation(operation);
    }
    static HRESULT fill(socket_address* address, std::uint32_t ip, std::uint16_t port) {
        std::memset(address, 0, sizeof *address);
        address->family = socket_address_family_ipv4;
        address->ipv4 = ip;
        address->port = static_cast<std::uint16_t>((port >> 8) | (port << 8));
        return S_OK;
    }

    IAsynIoService* _service;
    IAsynIoOperation* _pending = nullptr;
    std::string _script;
    std::size_t _at = 0;
    std::vector<std::size_t> _pieces;
    std::size_t _turn = 0;
    bool _eof;
    bool _closed = false;
};

// The handler under test, with every packet's length checked against its
// header before the protocol layer reads it.
class checked_handler : public emule_p2p_tcp_handler {
public:
    using emule_p2p_tcp_handler::emule_p2p_tcp_handler;

    bool parse_header(const std::uint8_t* header, std::size_t length, std::uint32_t& body_length) override {
        check(length == 5);
        const bool ok = emule_p2p_tcp_handler::parse_header(header, length, body_length);
        if (ok) check(body_length > 0 && body_length <= max_peer_packet_size);
        _announced = ok ? body_length : 0;
        return ok;
    }
    void on_packet(const std::uint8_t* header, std::size_t header_length, const std::uint8_t* body,
                   std::size_t body_length) override {
        check(header_length == 5 && body_length == _announced && body != nullptr);
        emule_p2p_tcp_handler::on_packet(header, header_length, body, body_length);
    }

private:
    std::uint32_t _announced = 0;
};

class checking_listener : public emule_p2p_null_listener {
public:
    std::uint64_t file_size = 0;
    bool closed = false;

    void on_data(emule_p2p_peer*, std::uint64_t start, const std::uint8_t* data, std::uint32_t length) override {
        check(start <= file_size && length <= file_size - start);
        std::uint32_t sum = 0;
        for (std::uint32_t i = 0; i < length; ++i) sum += data[i];
        _sink = sum;
    }
    void on_error(emule_p2p_peer*, std::uint32_t code, const std::string& text) override {
        check(code == 0 || (code >= 90000 && code <= 90012) || code < 20000);
        check(!text.empty());
    }
    void on_closed(emule_p2p_peer*) override { closed = true; }

private:
    volatile std::uint32_t _sink = 0;
};

// An initiator whose handshake has the fixed size of one padding byte, so
// that the piece sizes of an input cut the stream at the same places on
// every run.
std::unique_ptr<emule_p2p_encryptor> initiator(const kademlia_uint128& local, const kademlia_uint128& remote,
                                               std::string& handshake) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto made = std::make_unique<emule_p2p_encryptor>();
        if (!made->make_initiator_keys(remote.to_string(), local.to_string())) return nullptr;
        emule_package packet;
        if (made->send_handshake(packet) != 0) return nullptr;
        if (packet.size() != emule_p2p_encryptor::min_handshake_size) continue;
        handshake.assign(reinterpret_cast<const char*>(packet.data()), packet.size());
        return made;
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = data[0];
    const std::size_t count = data[1] % 16;
    if (size < 2 + count) return 0;
    std::vector<std::size_t> pieces;
    for (std::size_t i = 0; i < count; ++i)
        pieces.push_back(data[2 + i] == 255 ? ~std::size_t{0} : std::size_t{data[2 + i]} + 1);
    std::string stream(reinterpret_cast<const char*>(data + 2 + count), size - 2 - count);

    host_io_service& io = fuzz_support::polled_loop();
    test_environment environment;
    environment.local.user_hash = emule_hash_of(1);
    environment.local.client_id = 0x0100007F;
    environment.local.port = 4662;
    test_file file;
    file.hash = hash_of(7);
    file.size = (mode & 4) ? 5000000000ull : 1000000;
    file.name = "movie.avi";
    test_peer peer;
    if (!(mode & 8)) peer.file = &file;
    checking_listener listener;
    // Without a task the handler knows no size, and the logic judges the
    // data instead.
    listener.file_size = peer.file != nullptr ? file.size : ~std::uint64_t{0};

    if (mode & 1) {
        std::string handshake;
        std::unique_ptr<emule_p2p_encryptor> keys = initiator(environment.local.user_hash, emule_hash_of(9), handshake);
        check(keys != nullptr);
        std::uint8_t* out = nullptr;
        std::size_t out_length = 0;
        if (!stream.empty())
            check(keys->encrypt(reinterpret_cast<std::uint8_t*>(stream.data()), stream.size(), out, out_length) == 0);
        stream = handshake + stream;
    }

    auto* socket = new pieced_socket(io.service(), stream, pieces, (mode & 2) != 0);
    auto* connection = new test_connection(socket);
    {
        checked_handler handler(&environment);
        handler.set_listener(&listener);
        handler.attach(&peer, connection);
        // Every receive completes on a later turn; a stream of n bytes takes
        // at most about n turns, and a bounded number more.
        for (std::size_t turns = 0; turns < stream.size() + 64 && io.poll() != 0; ++turns) {}
        handler.set_listener(nullptr);
    }
    while (io.poll() != 0) {}
    connection->Release();
    socket->Release();
    return 0;
}
