// The back agent: the host service through which the kernel talks to the
// maker's hub, statistics and tracker servers, and the command objects the
// kernel hands it.
//
// The agent opens a channel per (type, server); the kernel sends command
// objects on it. For each command the agent takes the body length, lets the
// command encode its body into the agent's buffer, frames it with a header
// built from the command's getters (header value, command id or type, name,
// product header), sends it, reads the answer, lets a response object made by
// the command decode the answer's body, and reports the completion to the
// command's events face.
//
// Rules shared by every operation here:
// - The kernel calls IBackAgent and IBackAgentChannel from the kernel thread
//   and, for the hub query of a sub task, from a host thread; both are safe
//   to call from any thread.
// - The agent calls the command objects (ICommand, IShubCommand2,
//   IPhubCommand, ICommandEvents) on the kernel thread only, never inside a
//   call the kernel makes on the agent or a channel. (Our choice: the
//   command objects take no lock.)
// - Strings going in are (32-bit length, characters) pairs; strings coming
//   out go to the caller's IStringSetter (slot 3).
// - Results are 0 unless stated.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/host_api/reserved_stubs.h"

struct IStringSetter;

inline constexpr IID IID_IBackAgent = "{56859D2F-D56B-439A-BD79-6211C333D05B}"_guid;
inline constexpr IID IID_ICommand = "{A419DAA1-D70B-4EDC-A330-ACE247383992}"_guid;
inline constexpr IID IID_IShubCommand = "{51DE7FFA-559E-4F95-A203-87727D24C1B3}"_guid;
inline constexpr IID IID_IShubCommand2 = "{1A530CAC-4BC7-4AE5-8157-6DE2A4E22A65}"_guid;
inline constexpr IID IID_IPhubCommand = "{84EF78DA-FD66-4634-929C-F62CC2EABF59}"_guid;
inline constexpr IID IID_ICommandEvents = "{85E82918-4538-4F25-91AA-0AA36401274F}"_guid;

// Channel types of IBackAgent::OpenChannel.
inline constexpr std::uint32_t back_agent_channel_hub_tcp = 2;
inline constexpr std::uint32_t back_agent_channel_tracker_tcp = 4;
inline constexpr std::uint32_t back_agent_channel_tracker_udp = 5;

// The header values the kernel's commands carry (ICommand header getters).
inline constexpr std::uint32_t command_header_value_hub = 60;
inline constexpr std::uint32_t command_header_value_tracker = 1;

struct ICommand;

// The events face of a command, reached through ICommand::GetEvents.
struct ICommandEvents : IUnknown {
    // slot 3: the command is over. `result` first: 0 when the answer arrived
    // and `response` decoded it; otherwise a failure (the send failed, the
    // channel could not connect, the answer did not decode, the server did
    // not answer in time) and `response` may be null. `command` is the face
    // that was sent; `response` is the one the command last made through
    // GetResponse, or null.
    virtual HRESULT OnComplete(HRESULT result, ICommand* command, ICommand* response) = 0;
};

// The command face, shared by hub and tracker commands and by their
// responses.
struct ICommand : IUnknown {
    // slot 3: the body length in bytes.
    virtual HRESULT GetLength(std::uint32_t* length) = 0;
    // slot 4: encodes the body into `buffer`; 0, or E_FAIL when `length` is
    // too small or the command cannot be encoded.
    virtual HRESULT Encode(std::uint8_t* buffer, std::uint32_t length) = 0;
    // slot 5: decodes a body of `length` bytes from `buffer`; 0, or E_FAIL
    // when it is truncated or malformed. The bytes come from the network:
    // every count and length in them is checked against `length`.
    virtual HRESULT Decode(const std::uint8_t* buffer, std::uint32_t length) = 0;
    // slot 6: takes one value and does nothing.
    virtual HRESULT reserved_6(std::uintptr_t value) = 0;
    // slot 7: makes a new response object for this command and stores its
    // face in `response` (referenced for the caller), or null when the
    // command has none. A previous response object of the command is
    // released.
    virtual HRESULT GetResponse(ICommand** response) = 0;
    // slot 8: the command's events face (referenced for the caller).
    virtual HRESULT GetEvents(ICommandEvents** events) = 0;
};

// A hub command (16-bit command id, product header). The kernel's object
// answers IShubCommand and IShubCommand2 with the same face; only the slots
// of IShubCommand2 go past ICommand.
struct IShubCommand : ICommand {};

struct IShubCommand2 : IShubCommand {
    // slot 9: the header value (command_header_value_hub).
    virtual HRESULT GetHeaderValue(std::uint32_t* value) = 0;
    // slot 10: the command id.
    virtual HRESULT GetCommandId(std::uint16_t* id) = 0;
    // slot 11: the command's name (for example "emule_cmd_query_hub").
    virtual HRESULT GetName(IStringSetter* setter) = 0;
    // slot 12: the product header. The product flag is always written; when
    // the version and the partner id are both known they go to the two
    // setters and the result is 0, else the setters are not called and the
    // result is 1.
    virtual HRESULT GetHeader(IStringSetter* version, std::uint32_t* product_flag, IStringSetter* partner_id) = 0;
};

// A tracker command (8-bit command type).
struct IPhubCommand : ICommand {
    // slot 9: the header value (command_header_value_tracker).
    virtual HRESULT GetHeaderValue(std::uint32_t* value) = 0;
    // slot 10: the command type.
    virtual HRESULT GetCommandType(std::uint8_t* type) = 0;
    // slot 11: the command's name.
    virtual HRESULT GetName(IStringSetter* setter) = 0;
    // slot 12: 0 for a command that goes over TCP, 1 for one that goes over
    // UDP.
    virtual HRESULT IsUdp() = 0;
};

// One channel to one server.
struct IBackAgentChannel : IUnknown {
    // slot 3: opens the channel. The call returns at once; the connection
    // (for TCP) is made in the background, and commands sent before it is up
    // wait for it. A connection that fails completes every waiting command
    // with a failure.
    virtual HRESULT Open() = 0;
    // slot 4: closes the channel. Every command still pending is dropped as
    // by Cancel: no completion is reported for it and the agent releases it.
    virtual HRESULT Close() = 0;
    // slot 5: sends a command (its ICommand face; the agent takes its own
    // reference until the command is over). `flag` is passed by the kernel
    // as 0.
    // Asynchronous. Completion: exactly once for a command that Send
    // accepted (result 0), never inside this call, on the kernel thread:
    // ICommandEvents::OnComplete of the command's events face, result first;
    // the agent releases the command after it. A Send on a channel that is
    // not open fails at once (E_UNEXPECTED) and reports nothing.
    // Cancellation: Cancel or Close; once either has returned, the agent
    // calls nothing of the command again. Called from a host thread, they
    // wait for a completion of the command that is running on the kernel
    // thread at that moment; called on the kernel thread (even inside that
    // completion), they return at once.
    virtual HRESULT Send(ICommand* command, std::uint32_t flag) = 0;
    // slot 6: cancels a sent command (see Send); an unknown command is
    // ignored.
    virtual HRESULT Cancel(ICommand* command) = 0;
};

struct IBackAgent : IUnknown {
    virtual HRESULT reserved_3() = 0;  // slot 3
    virtual HRESULT reserved_4() = 0;  // slot 4
    virtual HRESULT reserved_5() = 0;  // slot 5
    virtual HRESULT reserved_6() = 0;  // slot 6
    virtual HRESULT reserved_7() = 0;  // slot 7
    // slot 8: makes a channel of `type` (back_agent_channel_*) to the server
    // at (host, port) and stores it in `channel` (referenced for the caller;
    // not yet open). `host` is a dotted address or a host name. E_INVALIDARG
    // for an unknown type, an empty host or a null `channel`; nothing is
    // stored then.
    virtual HRESULT OpenChannel(std::uint32_t type, std::uint32_t host_length, const char* host, std::uint16_t port,
                                IBackAgentChannel** channel) = 0;
};

// IBackAgent with its reserved slots answering E_NOTIMPL.
using IBackAgent_reserved_stubs = reserved_stubs<IBackAgent, 3, 4, 5, 6, 7>;
