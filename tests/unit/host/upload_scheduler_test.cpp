#include "host/services/upload_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/services/asyn_io_service.h"
#include "host/services/speed_limiter_imp.h"
#include "host/services/value_store.h"
#include "io_test_support.h"
#include "platform/win32/clock.h"

namespace {

using io_test::held;

// The byte at offset `k` of a test stream: a pattern that a lost, repeated
// or reordered piece shows up in.
std::uint8_t stream_byte(std::uint64_t k) { return static_cast<std::uint8_t>(k * 131 + (k >> 9)); }

struct socket_send {
    std::uint64_t at_ms;
    std::uint32_t bytes;
};

// A socket that records the sends it is given and completes them at once
// (through the service, so the completion comes on a later turn) or when the
// test says. It also checks the bytes against the test stream.
class fake_socket final : public io_test::counted<IAsynTcpSocket> {
public:
    explicit fake_socket(IAsynIoService* service) : _service(service) {}

    bool complete_at_once = true;
    HRESULT refusal = S_OK;
    std::vector<socket_send> sends;
    std::vector<IAsynIoOperation*> held_back;
    std::uint64_t stream_bytes = 0;
    // The offset of the first byte that is not the test stream's; none
    // while it equals stream_bytes.
    std::uint64_t first_bad = ~std::uint64_t{0};

    std::uint64_t bytes_started_by(std::uint64_t at_ms) const {
        std::uint64_t total = 0;
        for (const auto& s : sends)
            if (s.at_ms <= at_ms) total += s.bytes;
        return total;
    }
    std::uint64_t bytes_sent() const { return bytes_started_by(~std::uint64_t{0}); }
    bool stream_intact() const { return first_bad == ~std::uint64_t{0}; }
    // Completes a held-back send: whole, or with `error` and no bytes.
    void complete(IAsynIoOperation* operation, std::uint32_t error = 0) {
        std::uint32_t offset = 0, length = 0;
        operation->GetWindow(&offset, &length);
        operation->SetResult(error, error == 0 ? length : 0);
        EXPECT_EQ(_service->CompleteOperation(operation), S_OK);
    }

    HRESULT Send(IAsynIoOperation* operation) override {
        if (FAILED(refusal)) return refusal;
        std::uint32_t offset = 0, length = 0;
        operation->GetWindow(&offset, &length);
        sends.push_back({kp_clock::now_ms(), length});
        std::uint8_t* buffer = nullptr;
        operation->GetBuffer(&buffer);
        for (std::uint32_t i = 0; i < length && stream_intact(); ++i)
            if (buffer[offset + i] != stream_byte(stream_bytes + i)) first_bad = stream_bytes + i;
        stream_bytes += length;
        if (complete_at_once) {
            complete(operation);
        } else {
            held_back.push_back(operation);
        }
        return S_OK;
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

// What one peer connection of the kernel does with the scheduler: it hands
// over one send at a time, the next after the completion of the one before,
// each a new operation whose window is the next piece of its stream.
class kernel_connection {
public:
    kernel_connection(IAsynIoService* service, IUploadManager* scheduler, IAsynTcpSocket* socket, std::int32_t rate)
        : _service(service), _scheduler(scheduler), _socket(socket), _rate(rate) {
        _sink.reaction = [this](IAsynIoOperation* operation) { on_complete(operation); };
    }

    struct packet {
        std::uint32_t bytes;
        bool file_data;
    };

    // Queues the packets in order; the first is handed over at once.
    void send(std::vector<packet> packets) {
        for (const auto& p : packets) _waiting.push_back(p);
        if (!_current.get()) hand_over_next();
    }

    // The send handed over now (null when none).
    IAsynIoOperation* current() const { return _current.get(); }
    std::size_t waiting() const { return _waiting.size(); }
    HRESULT last_result() const { return _last_result; }
    const std::vector<io_test::completion>& completions() const { return _sink.completions; }
    std::uint64_t completed_bytes() const {
        std::uint64_t total = 0;
        for (const auto& c : _sink.completions) total += c.bytes;
        return total;
    }
    std::function<void()> on_all_done;

private:
    void hand_over_next() {
        if (_waiting.empty()) {
            if (on_all_done) on_all_done();
            return;
        }
        const packet p = _waiting.front();
        _waiting.pop_front();
        _service->CreateOperation(&_sink, _current.out());
        _current->AllocateBuffer(p.bytes);
        std::uint8_t* buffer = nullptr;
        _current->GetBuffer(&buffer);
        for (std::uint32_t i = 0; i < p.bytes; ++i) buffer[i] = stream_byte(_stream_offset + i);
        _stream_offset += p.bytes;
        IUploadOperation* upload = nullptr;
        ASSERT_EQ(_current->QueryInterface(IID_IUploadOperation, reinterpret_cast<void**>(&upload)), S_OK);
        ASSERT_EQ(upload->Prepare(0, buffer), S_OK);
        _last_result = _sink.start(
            [&] { return _scheduler->QueueSend(0, upload, _socket, 7, 0, p.file_data ? 1 : 0, buffer, 0, _rate, 1); });
        upload->Release();
    }

    void on_complete(IAsynIoOperation*) {
        // The kernel frees each send operation after its completion.
        _current.reset();
        hand_over_next();
    }

    IAsynIoService* _service;
    IUploadManager* _scheduler;
    IAsynTcpSocket* _socket;
    std::int32_t _rate;
    io_test::operation_sink _sink;
    held<IAsynIoOperation> _current;
    std::deque<packet> _waiting;
    std::uint64_t _stream_offset = 0;
    HRESULT _last_result = S_OK;
};

std::vector<kernel_connection::packet> packets(std::size_t count, std::uint32_t bytes, bool file_data = true) {
    return std::vector<kernel_connection::packet>(count, kernel_connection::packet{bytes, file_data});
}

class UploadScheduler : public ::testing::Test {
protected:
    host_io_service io;
    IAsynIoService* service = io.service();
    fake_socket sockets[3]{fake_socket(service), fake_socket(service), fake_socket(service)};
    std::unique_ptr<host_upload_scheduler> scheduler;
    std::uint64_t start_ms = 0;

    void SetUp() override {
        kp_clock::use_manual();
        start_ms = kp_clock::now_ms();
        make();
    }
    void TearDown() override {
        scheduler.reset();
        kp_clock::use_real();
    }
    void make(upload_scheduler_options options = {}) {
        scheduler.reset();
        scheduler = std::make_unique<host_upload_scheduler>(io, options);
    }
    IUploadManager* manager() { return scheduler->service(); }
    std::unique_ptr<kernel_connection> connect(int socket, std::int32_t rate) {
        return std::make_unique<kernel_connection>(service, manager(), &sockets[socket], rate);
    }
    // Moves the clock on millisecond by millisecond and, at each instant,
    // runs everything that is ready, as a running loop would.
    void drive(std::uint64_t ms) {
        io.poll();
        for (std::uint64_t i = 0; i < ms; ++i) {
            io.advance_ms(1);
            io.poll();
        }
    }
    std::vector<std::uint64_t> start_times(int socket) const {
        std::vector<std::uint64_t> times;
        for (const auto& s : sockets[socket].sends) times.push_back(s.at_ms - start_ms);
        return times;
    }
};

class foreign_operation final : public io_test::counted<IUploadOperation> {
public:
    HRESULT Prepare(std::uintptr_t, std::uint8_t*) override { return S_OK; }
};

TEST_F(UploadScheduler, TakesOnlyTheServicesOwnOpenOperations) {
    io_test::operation_sink sink;
    held<IAsynIoOperation> operation;
    io_test::make_operation(service, &sink, 16, operation);
    IUploadOperation* upload = nullptr;
    ASSERT_EQ(operation->QueryInterface(IID_IUploadOperation, reinterpret_cast<void**>(&upload)), S_OK);
    foreign_operation foreign;

    EXPECT_EQ(manager()->QueueSend(0, nullptr, &sockets[0], 0, 0, 1, nullptr, 0, -1, 1), E_INVALIDARG);
    EXPECT_EQ(manager()->QueueSend(0, upload, nullptr, 0, 0, 1, nullptr, 0, -1, 1), E_INVALIDARG);
    EXPECT_EQ(manager()->QueueSend(0, &foreign, &sockets[0], 0, 0, 1, nullptr, 0, -1, 1), E_INVALIDARG);
    EXPECT_EQ(foreign.refs(), 1u);
    EXPECT_EQ(manager()->IsOwnOperation(operation.get()), S_FALSE);

    operation->Close();
    EXPECT_EQ(upload->Prepare(0, nullptr), E_UNEXPECTED);
    EXPECT_EQ(manager()->QueueSend(0, upload, &sockets[0], 0, 0, 1, nullptr, 0, -1, 1), E_UNEXPECTED);
    upload->Release();
    drive(1000);
    EXPECT_TRUE(sockets[0].sends.empty());
    EXPECT_TRUE(sink.completions.empty());
    EXPECT_EQ(sockets[0].refs(), 1u);
}

TEST_F(UploadScheduler, SendsStartAtTheExactTimesOfTheRate) {
    // 1000 bytes/s holds at most 250 bytes; each 500-byte send waits until
    // the bucket is full again after the debt of the one before.
    auto peer = connect(0, 1000);
    peer->send(packets(5, 500));
    EXPECT_EQ(peer->last_result(), S_OK);
    drive(2000);
    EXPECT_EQ(start_times(0), (std::vector<std::uint64_t>{0, 500, 1000, 1500, 2000}));
    ASSERT_EQ(peer->completions().size(), 5u);
    for (const auto& c : peer->completions()) {
        EXPECT_EQ(c.error, 0u);
        EXPECT_EQ(c.bytes, 500u);
        EXPECT_FALSE(c.inside_start);
    }
}

struct pace_case {
    const char* name;
    std::int32_t rate;
    std::uint32_t packet;
    // The largest piece a packet may be cut into: one second of the rate up
    // to 1 KiB, or 250 ms of the rate when that is more.
    std::uint32_t largest_piece;
};

void PrintTo(const pace_case& c, std::ostream* os) { *os << c.name; }

class UploadPace : public UploadScheduler, public ::testing::WithParamInterface<pace_case> {};

TEST_P(UploadPace, ASocketSendsAtItsRateOverTenSeconds) {
    const pace_case& c = GetParam();
    auto peer = connect(0, c.rate);
    peer->send(packets(1000000, c.packet));
    drive(10000);
    const double expected = 10.0 * c.rate;
    const double sent = static_cast<double>(sockets[0].bytes_started_by(start_ms + 10000));
    EXPECT_GE(sent, expected * 0.8) << sent;
    EXPECT_LE(sent, expected * 1.2) << sent;
    // Packets longer than the pace allows at once go in pieces; the stream
    // stays whole, and each packet completes once, whole.
    std::uint32_t largest = 0;
    for (const auto& s : sockets[0].sends) largest = std::max(largest, s.bytes);
    EXPECT_EQ(largest, std::min(c.packet, c.largest_piece));
    EXPECT_TRUE(sockets[0].stream_intact()) << sockets[0].first_bad;
    EXPECT_GE(sockets[0].stream_bytes, peer->completed_bytes());
    for (const auto& done : peer->completions()) {
        EXPECT_EQ(done.error, 0u);
        EXPECT_EQ(done.bytes, c.packet);
    }
}

// The rates the kernel asks for: 100 bytes/s for the lowest anti-leech
// class, the choking limit of 3072, the default per-peer rate (30 * 30 *
// 1000) and the default partner and sub-task rate (55 * 55 * 1000). 8222
// bytes is the kernel's part packet (8192 bytes of data).
INSTANTIATE_TEST_SUITE_P(
    Rates, UploadPace,
    ::testing::Values(pace_case{"leecher", 100, 10, 100}, pace_case{"leecher_part_packets", 100, 8222, 100},
                      pace_case{"choking", 3072, 1300, 1024}, pace_case{"choking_part_packets", 3072, 8222, 1024},
                      pace_case{"slow_link", 20000, 10240, 5000}, pace_case{"per_peer", 900000, 10240, 225000},
                      pace_case{"partner", 3025000, 10240, 756250}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadScheduler, SocketsArePacedEachAtItsOwnRate) {
    auto slow = connect(0, 3072);
    auto fast = connect(1, 100000);
    auto free = connect(2, -1);
    slow->send(packets(100000, 1024));
    fast->send(packets(100000, 4096));
    free->send(packets(200, 4096));
    drive(10000);
    const double slow_sent = static_cast<double>(sockets[0].bytes_started_by(start_ms + 10000));
    const double fast_sent = static_cast<double>(sockets[1].bytes_started_by(start_ms + 10000));
    EXPECT_NEAR(slow_sent, 30720.0, 30720.0 * 0.2);
    EXPECT_NEAR(fast_sent, 1000000.0, 1000000.0 * 0.2);
    // Without a rate every send goes at once, with no time passing.
    ASSERT_EQ(sockets[2].sends.size(), 200u);
    EXPECT_EQ(sockets[2].sends.back().at_ms, start_ms);
}

TEST_F(UploadScheduler, TheHostBudgetCapsTheSumAndSharesIt) {
    upload_scheduler_options options;
    options.max_upload_rate = 20000;
    make(options);
    auto a = connect(0, -1);
    auto b = connect(1, -1);
    a->send(packets(100000, 1000));
    b->send(packets(100000, 1000));
    drive(10000);
    const double sent_a = static_cast<double>(sockets[0].bytes_started_by(start_ms + 10000));
    const double sent_b = static_cast<double>(sockets[1].bytes_started_by(start_ms + 10000));
    EXPECT_NEAR(sent_a + sent_b, 200000.0, 200000.0 * 0.2);
    EXPECT_NEAR(sent_a, sent_b, 2000.0);
}

TEST_F(UploadScheduler, AControlSendGoesAtOnceAndIsCharged) {
    auto peer = connect(0, 1000);
    peer->send({{500, true}, {100, false}, {500, true}});
    drive(2000);
    // The control send did not wait for the debt of the first; its 100
    // bytes delayed the next file data by 100 ms.
    EXPECT_EQ(start_times(0), (std::vector<std::uint64_t>{0, 0, 600}));
}

TEST_F(UploadScheduler, WithdrawTakesBackASendThatHasNotStarted) {
    auto peer = connect(0, 1000);
    peer->send(packets(2, 500));
    io.poll();
    // The second send waits for its pace (due at 500 ms).
    ASSERT_EQ(sockets[0].sends.size(), 1u);
    IAsynIoOperation* waiting = peer->current();
    ASSERT_NE(waiting, nullptr);
    IUploadOperation* upload = nullptr;
    waiting->QueryInterface(IID_IUploadOperation, reinterpret_cast<void**>(&upload));
    EXPECT_EQ(scheduler->queued_sends(), 1u);
    EXPECT_EQ(manager()->Withdraw(&sockets[0], upload), S_OK);
    EXPECT_EQ(scheduler->queued_sends(), 0u);
    // Taken back: the scheduler holds no reference to it any more.
    upload->AddRef();
    EXPECT_EQ(upload->Release(), 2u);  // the test's two
    EXPECT_EQ(manager()->Withdraw(&sockets[0], upload), S_FALSE);
    upload->Release();
    drive(5000);
    EXPECT_EQ(sockets[0].sends.size(), 1u);
    EXPECT_EQ(peer->completions().size(), 1u);
}

TEST_F(UploadScheduler, ASendInFlightCannotBeWithdrawnAndStillCompletes) {
    sockets[0].complete_at_once = false;
    auto peer = connect(0, -1);
    peer->send(packets(1, 300));
    ASSERT_EQ(sockets[0].held_back.size(), 1u);
    IUploadOperation* upload = nullptr;
    peer->current()->QueryInterface(IID_IUploadOperation, reinterpret_cast<void**>(&upload));
    EXPECT_EQ(manager()->Withdraw(&sockets[0], upload), S_FALSE);
    upload->Release();
    sockets[0].complete(sockets[0].held_back[0]);
    io.poll();
    ASSERT_EQ(peer->completions().size(), 1u);
    EXPECT_EQ(peer->completions()[0].bytes, 300u);
}

TEST_F(UploadScheduler, ForgetSocketDropsItsWaitingSendsAndReleasesIt) {
    io_test::operation_sink sink;
    held<IAsynIoOperation> ops[3];
    auto queue = [&](int i, int socket) {
        io_test::make_operation(service, &sink, 400, ops[i]);
        IUploadOperation* upload = nullptr;
        ops[i]->QueryInterface(IID_IUploadOperation, reinterpret_cast<void**>(&upload));
        EXPECT_EQ(manager()->QueueSend(0, upload, &sockets[socket], 0, 0, 1, nullptr, 0, 1000, 1), S_OK);
        upload->Release();
    };
    sockets[0].complete_at_once = false;
    queue(0, 0);  // starts at once and stays in flight
    queue(1, 0);  // waits behind it
    queue(2, 1);  // another socket
    ASSERT_EQ(sockets[0].sends.size(), 1u);
    EXPECT_EQ(scheduler->known_sockets(), 2u);
    EXPECT_GT(sockets[0].refs(), 1u);

    EXPECT_EQ(manager()->ForgetSocket(&sockets[0]), S_OK);
    EXPECT_EQ(sockets[0].refs(), 1u);
    EXPECT_EQ(scheduler->known_sockets(), 1u);
    EXPECT_EQ(manager()->ForgetSocket(&sockets[0]), S_FALSE);
    // The send in flight completes as usual; the waiting one never goes.
    sockets[0].complete(sockets[0].held_back[0]);
    drive(5000);
    EXPECT_EQ(sockets[0].sends.size(), 1u);
    EXPECT_EQ(sockets[1].sends.size(), 1u);
    EXPECT_EQ(sink.completions.size(), 2u);
}

// Sends handed over straight, more than one at a time per socket, each a
// new operation holding the next bytes of the test stream.
class UploadCut : public UploadScheduler {
protected:
    io_test::operation_sink sink;
    held<IAsynIoOperation> ops[2];
    std::uint64_t stream_offset = 0;

    void hand_over(int i, std::uint32_t bytes, bool file_data, std::int32_t rate) {
        io_test::make_operation(service, &sink, bytes, ops[i]);
        std::uint8_t* buffer = nullptr;
        ops[i]->GetBuffer(&buffer);
        for (std::uint32_t k = 0; k < bytes; ++k) buffer[k] = stream_byte(stream_offset + k);
        stream_offset += bytes;
        IUploadOperation* face = upload(i);
        EXPECT_EQ(manager()->QueueSend(0, face, &sockets[0], 0, 0, file_data ? 1 : 0, buffer, 0, rate, 1), S_OK);
        face->Release();
    }
    // The operation's IUploadOperation face, referenced.
    IUploadOperation* upload(int i) {
        IUploadOperation* face = nullptr;
        ops[i]->QueryInterface(IID_IUploadOperation, reinterpret_cast<void**>(&face));
        return face;
    }
};

TEST_F(UploadCut, APartPacketAtALowRateGoesInPiecesAndCompletesOnceWhole) {
    // 8222 bytes at 100 bytes/s: a piece of 100 bytes a second, then a
    // control send that waits behind the whole packet (the stream must not
    // mix their bytes).
    hand_over(0, 8222, true, 100);
    hand_over(1, 30, false, 100);
    drive(10000);
    EXPECT_NEAR(static_cast<double>(sockets[0].bytes_started_by(start_ms + 10000)), 1000.0, 200.0);
    for (const auto& s : sockets[0].sends) EXPECT_LE(s.bytes, 100u);
    EXPECT_TRUE(sink.completions.empty());
    // The packet cannot change while its pieces go out.
    EXPECT_EQ(ops[0]->SetWindow(0, 10), E_UNEXPECTED);
    EXPECT_EQ(ops[0]->AllocateBuffer(10), E_UNEXPECTED);

    drive(80000);
    ASSERT_EQ(sink.completions.size(), 2u);
    EXPECT_EQ(sink.completions[0].error, 0u);
    EXPECT_EQ(sink.completions[0].bytes, 8222u);
    EXPECT_EQ(sink.completions[1].bytes, 30u);
    EXPECT_EQ(sockets[0].sends.size(), 84u);  // 82 pieces of 100, one of 22, the control send
    EXPECT_EQ(sockets[0].sends.back().bytes, 30u);
    EXPECT_EQ(sockets[0].stream_bytes, 8252u);
    EXPECT_TRUE(sockets[0].stream_intact()) << sockets[0].first_bad;
    // The scheduler let go of both operations and of its own.
    for (auto& op : ops) {
        op->AddRef();
        EXPECT_EQ(op->Release(), 1u);
    }
}

enum class cut_action { withdraw, forget, close, shutdown, refuse, fail };

struct cut_case {
    const char* name;
    cut_action action;
    bool completes;
    std::uint32_t error;         // of the completion
    std::uint32_t bytes;         // of the completion
    std::uint64_t socket_bytes;  // all the socket took
};

void PrintTo(const cut_case& c, std::ostream* os) { *os << c.name; }

class UploadCutInterrupted : public UploadCut, public ::testing::WithParamInterface<cut_case> {};

TEST_P(UploadCutInterrupted, ASendPartlyOutEndsOnce) {
    const cut_case& c = GetParam();
    hand_over(0, 8222, true, 100);
    drive(3500);  // pieces at 0, 1, 2 and 3 s: 400 bytes out
    ASSERT_EQ(sockets[0].bytes_sent(), 400u);
    switch (c.action) {
    case cut_action::withdraw: {
        // Too late to take back: it goes on at its pace.
        IUploadOperation* face = upload(0);
        EXPECT_EQ(manager()->Withdraw(&sockets[0], face), S_FALSE);
        face->Release();
        break;
    }
    case cut_action::forget:
        // The pacing is gone: the rest goes at once.
        EXPECT_EQ(manager()->ForgetSocket(&sockets[0]), S_OK);
        EXPECT_EQ(sockets[0].bytes_sent(), 8222u);
        EXPECT_EQ(sockets[0].sends.back().at_ms, kp_clock::now_ms());
        break;
    case cut_action::close:
        ops[0]->Close();
        break;
    case cut_action::shutdown:
        scheduler.reset();
        EXPECT_TRUE(sink.completions.empty());
        break;
    case cut_action::refuse:
        sockets[0].refusal = socket_error_result(10057);
        break;
    case cut_action::fail:
        sockets[0].complete_at_once = false;
        drive(1000);
        ASSERT_EQ(sockets[0].held_back.size(), 1u);
        sockets[0].complete(sockets[0].held_back[0], 10054);
        break;
    }
    drive(100000);
    ASSERT_EQ(sink.completions.size(), c.completes ? 1u : 0u);
    if (c.completes) {
        EXPECT_EQ(sink.completions[0].error, c.error);
        EXPECT_EQ(sink.completions[0].bytes, c.bytes);
        EXPECT_FALSE(sink.completions[0].inside_start);
    }
    EXPECT_EQ(sockets[0].bytes_sent(), c.socket_bytes);
    EXPECT_TRUE(sockets[0].stream_intact()) << sockets[0].first_bad;
    // Nothing of the send is held any more.
    ops[0]->AddRef();
    EXPECT_EQ(ops[0]->Release(), 1u);
    if (c.action == cut_action::forget || c.action == cut_action::shutdown) {
        EXPECT_EQ(sockets[0].refs(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Interruptions, UploadCutInterrupted,
                         ::testing::Values(cut_case{"withdraw", cut_action::withdraw, true, 0, 8222, 8222},
                                           cut_case{"forget", cut_action::forget, true, 0, 8222, 8222},
                                           cut_case{"close", cut_action::close, false, 0, 0, 400},
                                           cut_case{"shutdown", cut_action::shutdown, true, 995, 400, 400},
                                           cut_case{"refused_piece", cut_action::refuse, true, 10057, 400, 400},
                                           cut_case{"failed_piece", cut_action::fail, true, 10054, 400, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

struct refusal_case {
    HRESULT refusal;
    std::uint32_t error;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << "refused with error " << c.error; }

class UploadRefused : public UploadScheduler, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(UploadRefused, ASendTheSocketRefusesCompletesWithAnErrorLater) {
    sockets[0].refusal = GetParam().refusal;
    auto peer = connect(0, -1);
    peer->send(packets(2, 100));
    EXPECT_EQ(peer->last_result(), S_OK);
    EXPECT_TRUE(peer->completions().empty());
    io.poll();
    ASSERT_EQ(peer->completions().size(), 2u);
    for (const auto& c : peer->completions()) {
        EXPECT_EQ(c.error, GetParam().error);
        EXPECT_EQ(c.bytes, 0u);
        EXPECT_FALSE(c.inside_start);
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, UploadRefused,
                         ::testing::Values(refusal_case{socket_error_result(10057), 10057},
                                           refusal_case{E_UNEXPECTED, 995}));

TEST_F(UploadScheduler, ShutdownDropsEverySendAndRefusesLateCalls) {
    auto peer = connect(0, 100);
    peer->send(packets(3, 100));
    io.poll();
    IUploadManager* face = manager();
    face->AddRef();
    scheduler.reset();
    EXPECT_EQ(sockets[0].refs(), 1u);
    drive(60000);
    EXPECT_EQ(sockets[0].sends.size(), 1u);
    EXPECT_EQ(face->ForgetSocket(&sockets[0]), E_UNEXPECTED);
    face->Release();
}

struct budget_setting_case {
    const char* stored;  // null: not set
    std::uint32_t expected;
};

void PrintTo(const budget_setting_case& c, std::ostream* os) { *os << (c.stored ? c.stored : "(not set)"); }

class UploadBudgetSetting : public ::testing::TestWithParam<budget_setting_case> {};

TEST_P(UploadBudgetSetting, TheBudgetComesFromTheHostSettings) {
    std::string error;
    auto database = store_database::open("", error);
    ASSERT_TRUE(database) << error;
    auto settings = value_store::open(database, "settings", error);
    ASSERT_TRUE(settings) << error;
    if (GetParam().stored != nullptr) {
        ASSERT_EQ(settings->set_string("host", "max_upload_rate", GetParam().stored), S_OK);
    }
    EXPECT_EQ(read_upload_scheduler_options(*settings).max_upload_rate, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, UploadBudgetSetting,
                         ::testing::Values(budget_setting_case{nullptr, 0}, budget_setting_case{"51200", 51200},
                                           budget_setting_case{"0", 0}, budget_setting_case{"-1", 0},
                                           budget_setting_case{"2147483648", 0}, budget_setting_case{"fast", 0}));

// Over real loopback TCP: the host's own sockets (behind throttled sockets,
// as the kernel's connections are) send through the scheduler, and plain
// sockets on the far side read what arrives.
TEST(UploadSchedulerLoopback, PacedSendsArriveCompleteAndInOrder) {
    using tcp = asio::ip::tcp;
    constexpr int pairs = 2;
    const std::int32_t rates[pairs] = {200000, 50000};

    // Sizes from 1 byte to 20000, with a control packet now and then.
    std::vector<kernel_connection::packet> plan[pairs];
    std::uint64_t totals[pairs] = {};
    for (int i = 0; i < pairs; ++i) {
        for (std::uint32_t n = 0; n < 120; ++n) {
            const std::uint32_t bytes = 1 + (n * 7919 + static_cast<std::uint32_t>(i) * 13) % 20000;
            plan[i].push_back({bytes, n % 5 != 0});
            totals[i] += bytes;
        }
    }

    kp_clock::use_manual();
    asio::io_context far_context;
    tcp::acceptor acceptor(far_context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    std::vector<tcp::socket> far;
    std::vector<std::string> received(pairs);
    std::vector<std::thread> readers;

    io_test::operation_sink connect_sink;
    io_test::latch connected;
    connect_sink.reaction = [&](IAsynIoOperation*) {
        if (connect_sink.completions.size() == pairs) connected.fire();
    };
    std::atomic<int> finished{0};
    std::vector<std::unique_ptr<kernel_connection>> peers;
    host_io_service io;
    IAsynIoService* service = io.service();
    auto scheduler = std::make_unique<host_upload_scheduler>(io);
    held<IAsynTcpSocket> raw[pairs];
    held<IAsynTcpSocket> throttled[pairs];
    held<IAsynIoOperation> connects[pairs];
    {
        io_test::loop_thread loop(io);
        io.call([&] {
            for (int i = 0; i < pairs; ++i) {
                ASSERT_EQ(service->CreateTcpSocket(raw[i].out()), S_OK);
                io_test::make_operation(service, &connect_sink, 0, connects[i]);
                ASSERT_EQ(raw[i]->Connect(connects[i].get(), 9, "127.0.0.1", port, 0), S_OK);
            }
        });
        for (int i = 0; i < pairs; ++i) {
            far.emplace_back(far_context);
            acceptor.accept(far.back());
        }
        ASSERT_TRUE(connected.wait());
        for (int i = 0; i < pairs; ++i) {
            received[i].resize(totals[i]);
            readers.emplace_back([&, i] {
                asio::error_code error;
                asio::read(far[i], asio::buffer(received[i].data(), received[i].size()), error);
            });
        }
        // The far sides are told apart by the order of the accepts, which
        // is the order of the connects' completions; match them by address.
        std::vector<int> far_of(pairs, -1);
        io.call([&] {
            for (int i = 0; i < pairs; ++i) {
                ASSERT_EQ(connect_sink.completions[i].error, 0u);
                socket_address local{};
                ASSERT_EQ(raw[i]->GetLocalAddress(&local), S_OK);
                for (int f = 0; f < pairs; ++f)
                    if (far[f].remote_endpoint().port() == ntohs(local.port)) far_of[i] = f;
                ASSERT_EQ(kp_host_io::create_throttled_tcp_socket(raw[i].get(), nullptr, throttled[i].out()), S_OK);
            }
            for (int i = 0; i < pairs; ++i) {
                peers.push_back(
                    std::make_unique<kernel_connection>(service, scheduler->service(), throttled[i].get(), rates[i]));
                peers.back()->on_all_done = [&] { ++finished; };
                peers.back()->send(plan[i]);
            }
        });
        // Driven time: at most ten minutes, in steps of 20 ms.
        for (int step = 0; step < 30000 && finished.load() < pairs; ++step) io.advance_ms(20);
        // Closing the host's sockets ends the far side's reads.
        io.call([&] {
            scheduler.reset();
            for (int i = 0; i < pairs; ++i) raw[i]->Close();
        });
        for (auto& r : readers) r.join();
        ASSERT_EQ(finished.load(), pairs);

        for (int i = 0; i < pairs; ++i) {
            ASSERT_GE(far_of[i], 0);
            const std::string& bytes = received[far_of[i]];
            std::uint64_t first_bad = totals[i];
            for (std::uint64_t k = 0; k < totals[i]; ++k) {
                if (static_cast<std::uint8_t>(bytes[k]) != stream_byte(k)) {
                    first_bad = k;
                    break;
                }
            }
            EXPECT_EQ(first_bad, totals[i]) << "pair " << i;
            ASSERT_EQ(peers[i]->completions().size(), plan[i].size());
            for (std::size_t n = 0; n < plan[i].size(); ++n) {
                EXPECT_EQ(peers[i]->completions()[n].error, 0u);
                EXPECT_EQ(peers[i]->completions()[n].bytes, plan[i][n].bytes);
            }
        }
        io.call([&] {
            peers.clear();
            for (int i = 0; i < pairs; ++i) {
                connects[i].reset();
                throttled[i].reset();
                raw[i].reset();
            }
        });
    }
    kp_clock::use_real();
}

}  // namespace
