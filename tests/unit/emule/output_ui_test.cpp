/*
 * Each test hands an output_ui, or the connect_info beneath it, to a recording host object, raises
 * listener events by hand, and compares the whole list of recorded calls. An exact list also
 * proves silence: an event that should send nothing would show up as an extra entry. In an entry
 * the first number differs with the form of the message, the third is the message id, then come a
 * number and a text, and the last two are the context, which is -1 and 0 until one is set. The
 * tests clear the recorded list between rows, so a row never sees the calls of the one before.
 */
#include "emule/output_ui.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/connect_info.h"
#include "tests/unit/emule/recording_connect_info.h"

namespace {

using call = recording_connect_info::call;

// The GBK bytes of "(低ID 内网)" and "(高ID 外网)", from Python's gbk codec.
const std::string low_id_gbk("\x28\xb5\xcd\x49\x44\x20\xc4\xda\xcd\xf8\x29");
// Neither literal holds a zero byte, which matters because this constructor stops at the first
// one.
const std::string high_id_gbk("\x28\xb8\xdf\x49\x44\x20\xcd\xe2\xcd\xf8\x29");

// With show on, code 90000 must give one call with id 106 and no text; with show off the same code
// gives nothing. Some codes share an id (90001 and 99000 both give 107), and rows with id 0 stay
// silent in both rounds.
TEST(output_ui, peer_errors_map_to_their_ids_only_with_show_peer_id) {
    const struct {
        std::uint32_t code;
        std::uint32_t id;  // 0: nothing
    } rows[] = {{90000, 106}, {90001, 107}, {99000, 107}, {90002, 108}, {90003, 109},
                {90004, 0},   {90005, 0},   {90008, 110}, {90009, 111}, {90010, 112},
                {90011, 113}, {90012, 114}, {99002, 114}, {0, 0},       {99001, 0}};
    // The flag goes in through the constructor, so each round builds its own host, messages and
    // ui.
    for (bool show : {false, true}) {
        recording_connect_info host;
        connect_info messages(&host);
        output_ui ui(&messages, show);
        emule_p2p_listener& peer_events = ui;
        for (const auto& r : rows) {
            host.calls.clear();
            peer_events.on_error(nullptr, r.code, "text");
            if (!show || r.id == 0) {
                EXPECT_TRUE(host.calls.empty()) << r.code;
            } else {
                // The "text" argument must not reach the host: the expected text is empty.
                EXPECT_EQ(host.calls, (std::vector<call>{{4, 4, r.id, 0, {}, -1, 0}})) << r.code;
            }
        }
    }
}

// These errors are reported although the show flag is false. Codes 0 and 99999 get 120, the same
// id as 10006 and 10012.
TEST(output_ui, data_events_and_data_errors_map_to_their_ids) {
    const struct {
        std::uint32_t code;
        std::uint32_t id;
    } rows[] = {{10000, 100}, {10001, 98}, {10002, 98},  {10003, 42},  {10004, 43},  {10005, 70},
                {10006, 120}, {10007, 96}, {10008, 99},  {10009, 146}, {10010, 147}, {10011, 148},
                {10012, 120}, {10013, 14}, {40001, 144}, {0, 120},     {99999, 120}};
    recording_connect_info host;
    connect_info messages(&host);
    output_ui ui(&messages, false);
    // The two context values must come back as the last two fields of each message: 7 and 9.
    ui.set_context(7, 9);
    emule_data_manager_listener& data_events = ui;
    for (const auto& r : rows) {
        host.calls.clear();
        data_events.on_error(r.code);
        EXPECT_EQ(host.calls, (std::vector<call>{{4, 3, r.id, 0, {}, 7, 9}})) << r.code;
    }
    // Seven events give five messages, because on_cid and on_closed add none here.
    host.calls.clear();
    data_events.on_file_ready();
    data_events.on_range_verified(range(0, 10));
    data_events.on_range_corrupt(range(0, 10), {});
    data_events.on_cid(nullptr, 20, true);  // shown only with show_peer_id
    data_events.on_complete();
    data_events.on_closed();  // nothing
    data_events.on_part_corrupt(range(0, 10));
    EXPECT_EQ(host.calls, (std::vector<call>{{4, 2, 115, 0, {}, 7, 9},
                                             {4, 2, 116, 0, {}, 7, 9},
                                             {4, 4, 117, 0, {}, 7, 9},
                                             {4, 2, 119, 0, {}, 7, 9},
                                             {4, 4, 121, 0, {}, 7, 9}}));
}

// Each on_connected sends two messages, first the client id with its text and then the server's
// address. The id 0x00FFFFFF is the largest low ID, as high IDs start at 0x01000000, so it checks
// the edge of that choice.
TEST(output_ui, server_events_send_the_id_texts_as_gbk_bytes) {
    for (bool show : {false, true}) {
        recording_connect_info host;
        connect_info messages(&host);
        output_ui ui(&messages, show);
        emule_server_listener& server_events = ui;
        // The id has to be set before on_connected, which reports the one set last.
        ui.set_client_id(0x00FFFFFF);
        server_events.on_connected("127.0.0.5", 4661);
        ui.set_client_id(0x0500007F);
        server_events.on_connected("127.0.0.5", 4661);
        server_events.on_connecting("127.0.0.5", 4661);
        server_events.on_disconnected("127.0.0.5", 4661);
        server_events.on_status(1, 2);
        server_events.on_message("ERROR: no");
        server_events.on_warning("WARNING: careful");
        std::vector<call> expected = {
            {10, 2, 122, 0x00FFFFFF, low_id_gbk, -1, 0},
            {11, 2, 2, 4661, "127.0.0.5", -1, 0},
            {10, 2, 122, 0x0500007F, high_id_gbk, -1, 0},
            {11, 2, 2, 4661, "127.0.0.5", -1, 0},
            {4, 2, 1, 0, {}, -1, 0},
            {11, 2, 142, 4661, "127.0.0.5", -1, 0},
        };
        // The server's own texts are passed on unchanged, and only with show; the other six calls
        // are the same in both rounds.
        if (show) {
            expected.push_back({8, 4, 123, 0, "ERROR: no", -1, 0});
            expected.push_back({8, 4, 124, 0, "WARNING: careful", -1, 0});
        }
        EXPECT_EQ(host.calls, expected) << show;
    }
}

// Fourteen calls give eleven messages, so at least three of them are silent. Null peers are passed
// throughout, and the messages that carry a text must still come out.
TEST(output_ui, peer_events_name_the_peer_and_link_notices_tell_the_channel) {
    recording_connect_info host;
    connect_info messages(&host);
    output_ui ui(&messages, false);
    emule_p2p_listener& peer_events = ui;
    peer_events.on_upload_accepted(nullptr);
    peer_events.on_data(nullptr, 0, nullptr, 0);
    peer_events.on_aich_answer(nullptr, nullptr, 0);
    peer_events.on_out_of_parts(nullptr);
    peer_events.on_upload_request(nullptr);
    peer_events.on_cancel_transfer(nullptr);
    peer_events.on_source_notice("", 0, 0);
    // The notices run as (0, true), (0, false), (1, true) and so on; the expected list depends on
    // this order.
    for (std::int32_t channel : {0, 1, 2})
        for (bool state : {true, false}) peer_events.on_link_notice(channel, state);
    peer_events.on_peer_notice(nullptr);
    // A peer without a nick: the text is the default single space.
    EXPECT_EQ(host.calls, (std::vector<call>{{8, 2, 125, 0, " ", -1, 0},
                                             {8, 2, 136, 0, " ", -1, 0},
                                             {4, 4, 105, 0, {}, -1, 0},
                                             {8, 2, 126, 0, " ", -1, 0},
                                             {8, 2, 134, 0, " ", -1, 0},
                                             {8, 2, 135, 0, " ", -1, 0},
                                             {4, 2, 127, 0, {}, -1, 0},
                                             {4, 2, 128, 0, {}, -1, 0},
                                             {4, 4, 137, 0, {}, -1, 0},
                                             {4, 2, 129, 0, {}, -1, 0},
                                             {4, 4, 138, 0, {}, -1, 0}}));
}

// The default is looked up when a message is sent: the first three get the single space, the one
// after set_default_text gets "-". A text that isn't empty goes out as it is.
TEST(connect_info, an_empty_text_is_sent_as_the_default_text) {
    recording_connect_info host;
    connect_info messages(&host);
    messages.report(2, 50, "");
    messages.report_id(2, 51, 7, "");
    messages.report_port(2, 52, "", 80);
    messages.set_default_text("-");
    messages.report(2, 53, "", 1, 2);
    messages.report(2, 54, "text");
    EXPECT_EQ(host.calls, (std::vector<call>{{8, 2, 50, 0, " ", -1, 0},
                                             {10, 2, 51, 7, " ", -1, 0},
                                             {11, 2, 52, 80, " ", -1, 0},
                                             {8, 2, 53, 0, "-", 1, 2},
                                             {8, 2, 54, 0, "text", -1, 0}}));
    // Without an object the messages go nowhere.
    connect_info none(nullptr);
    // With a null object a report has no effect and take_message answers false.
    none.report(2, 1, "x");
    std::string text;
    std::uint32_t number = 0;
    EXPECT_FALSE(none.take_message(text, number));
}

}  // namespace
