// A host object and host services for tests of the plug-in's initialise and
// uninitialise: the host offers whichever services a test hands it, records
// what the plug-in advises and registers, and every object counts its
// references so that a test can see the kernel let go of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/host_api/back_agent.h"
#include "platform/host_api/choke_service.h"
#include "platform/host_api/debug_console.h"
#include "platform/host_api/file_io_system.h"
#include "platform/host_api/p2p_transfer_layer.h"
#include "platform/host_api/plugin_host.h"
#include "platform/host_api/range_dispatcher.h"
#include "platform/host_api/string_setter.h"
#include "platform/host_api/upload_manager.h"

namespace fake_host {

// An object of interface `Interface` that answers `iid` and IUnknown. The
// test owns it: a count that falls to 0 is not a deletion.
template <typename Interface, const IID& iid>
class counted : public Interface {
public:
    // A successful query adds a reference that the caller must give back, even when it asked for
    // IUnknown. A refused iid yields null and leaves the count alone.
    HRESULT QueryInterface(const IID& asked, void** out) override {
        if (asked == IID_IUnknown || asked == iid) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Both return the count after the change. It is unsigned, so a Release with no AddRef before
    // it wraps to the largest ULONG instead of going negative.
    ULONG AddRef() override { return ++_references; }
    ULONG Release() override { return --_references; }
    ULONG references() const { return _references.load(); }

private:
    // Starts at 0, not at 1 as a created COM object would, because the test's own hold is not
    // counted. A reading of 0 therefore means that everyone else has let go.
    std::atomic<ULONG> _references{0};
};

class plugin_host : public counted<IPelmoraPluginHost_reserved_stubs, IID_IPelmoraPluginHost> {
public:
    // The services the host offers: iid -> the service's face of that iid.
    std::map<std::string, IUnknown*> services;
    // Stores the pointer without a reference, so the service must outlive its use by the host.
    // Offering the same iid again replaces the entry, and offering null makes GetService refuse
    // that iid.
    void offer(const IID& iid, IUnknown* service) { services[guid_to_string(iid)] = service; }

    // The host holds one reference for each pointer in this list and for each object in
    // registered.
    std::vector<IPelmoraEvents*> advised;
    std::map<std::string, IUnknown*> registered;
    int unadvise_calls = 0;

    // The duplicate check runs before AddRef, so a refused second Advise neither lengthens the
    // list nor leaks a reference.
    HRESULT Advise(IPelmoraEvents* events) override {
        for (IPelmoraEvents* listed : advised)
            if (listed == events) return E_UNEXPECTED;
        events->AddRef();
        advised.push_back(events);
        return S_OK;
    }
    HRESULT Unadvise(IPelmoraEvents* events) override {
        // Counts failed calls too, so a test can notice an Unadvise for a sink that was not
        // listed.
        ++unadvise_calls;
        for (auto it = advised.begin(); it != advised.end(); ++it) {
            if (*it == events) {
                // The entry leaves the list before the reference is dropped, since that Release
                // may destroy the sink. The erase also invalidates the iterator, which is why the
                // loop returns at once.
                advised.erase(it);
                events->Release();
                return S_OK;
            }
        }
        return E_UNEXPECTED;
    }
    HRESULT RegisterInterface(const IID& iid, IUnknown* object) override {
        // The new reference is taken before the old one is dropped. Registering the same object
        // twice thus takes the host's share from 1 to 2 and back to 1; the other order could
        // destroy the object in between.
        object->AddRef();
        // For a new iid the map creates a null slot, which the check below tells apart from a
        // replaced registration.
        IUnknown*& slot = registered[guid_to_string(iid)];
        if (slot != nullptr) slot->Release();
        slot = object;
        return S_OK;
    }
    HRESULT UnregisterInterface(const IID& iid) override {
        const auto found = registered.find(guid_to_string(iid));
        // An unknown iid gives S_FALSE, which SUCCEEDED still accepts; only a comparison with S_OK
        // shows that something was removed.
        if (found == registered.end()) return S_FALSE;
        found->second->Release();
        registered.erase(found);
        return S_OK;
    }
    // Hands out the stored pointer as it is, with a new reference for the caller and no
    // QueryInterface. A test must therefore offer the face that belongs to the iid, because the
    // caller will treat the result as that interface.
    HRESULT GetService(const IID& iid, void** out) override {
        const auto found = services.find(guid_to_string(iid));
        if (found == services.end() || found->second == nullptr) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        found->second->AddRef();
        *out = found->second;
        return S_OK;
    }
    HRESULT GetObject(const IID&, void** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT CreateInstance(const CLSID&, const IID&, void** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
};

// The transfer layer answers fixed values.
class transfer_layer : public counted<IP2pTransferLayer_reserved_stubs, IID_IP2pTransferLayer> {
public:
    std::string peer_id = "peer-0001";
    // The first octet sits in the lowest byte: 0x0100007F holds 7F, 00, 00, 01 from low to high,
    // which reads 127.0.0.1.
    std::uint32_t local_ip = 0x0100007F;   // 127.0.0.1
    std::uint32_t public_ip = 0x0200007F;  // 127.0.0.2
    std::uint16_t listen_port = 4662;
    HRESULT firewalled = S_OK;
    std::uint32_t network_type = 7;
    std::uint32_t network_state = 3;
    bool mapped = true;
    // Lets a test tell a fresh query for the peer id from a value the caller has cached.
    int peer_id_calls = 0;

    HRESULT IsFirewalled() override { return firewalled; }
    HRESULT GetLocalIp(std::uint32_t* ipv4) override {
        *ipv4 = local_ip;
        return S_OK;
    }
    HRESULT GetPublicIp(std::uint32_t* ipv4) override {
        *ipv4 = public_ip;
        return S_OK;
    }
    HRESULT GetListenPort(std::uint16_t* port) override {
        *port = listen_port;
        return S_OK;
    }
    HRESULT GetNetworkType(std::uint32_t* type) override {
        *type = network_type;
        return S_OK;
    }
    HRESULT GetLocalPeerId(IStringSetter* setter) override {
        ++peer_id_calls;
        // Passes the length with the characters, 9 for "peer-0001", and returns the setter's own
        // result, so a setter that fails makes the whole call fail.
        return setter->assign(static_cast<std::uint32_t>(peer_id.size()), peer_id.data());
    }
    HRESULT GetMappedAddress(std::uint32_t* ipv4, std::uint16_t* port) override {
        *ipv4 = mapped ? 0x0300007F : 0;
        *port = mapped ? 14662 : 0;
        return mapped ? S_OK : E_FAIL;
    }
    HRESULT GetNetworkState(std::uint32_t* state) override {
        *state = network_state;
        return S_OK;
    }
    HRESULT RegisterAcceptor(IP2pConnectionAcceptor*) override { return E_NOTIMPL; }
    HRESULT UnregisterAcceptor(IP2pConnectionAcceptor*) override { return E_NOTIMPL; }
    HRESULT Connect(std::uint32_t, const char*, std::uint8_t, IP2pConnection** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
};

// The file I/O system records the last call of each forwarded operation.
class file_io_system : public counted<IFileIoSystem_reserved_stubs, IID_IFileIoSystem> {
public:
    std::string last_call;
    std::string last_path;
    std::vector<range_record> last_ranges;
    // Kept without a reference, so it is fit for comparing addresses but does not keep the sink
    // alive.
    IFileIoSystemEvents* last_sink = nullptr;
    std::uint64_t last_start = 0, last_length = 0, last_size = 0;
    // Both open calls hand out this id and neither advances it; a test that needs distinct files
    // must change it between opens.
    std::int32_t next_id = 5;
    // Delivered through the result parameter of Read and ReadForCheck, while the HRESULT stays
    // S_OK. A test can so play a failed read inside a call that itself succeeds.
    std::int32_t read_answer = 0;

    HRESULT OpenFile(IFileIoSystemEvents* sink, std::uint64_t size, std::uint32_t path_length, const char* path,
                     std::uint32_t range_count, const range_record* ranges, std::uint8_t flag_a, std::uint8_t flag_b,
                     std::int32_t* file_id) override {
        // The flags are appended as decimal numbers: flag_a 1 and flag_b 0 give "open 10".
        last_call = "open " + std::to_string(flag_a) + std::to_string(flag_b);
        last_sink = sink;
        last_size = size;
        // Takes exactly path_length bytes, so the path needs no terminator.
        last_path.assign(path, path_length);
        last_ranges.assign(ranges, ranges + range_count);
        *file_id = next_id;
        return S_OK;
    }
    // Leaves last_path and last_ranges as an earlier call set them, since this form of open
    // receives neither.
    HRESULT OpenCreatedFile(IFileIoSystemEvents* sink, std::uint64_t size, std::int32_t* file_id) override {
        last_call = "open_created";
        last_sink = sink;
        last_size = size;
        *file_id = next_id;
        return S_OK;
    }
    HRESULT ReopenFile(std::int32_t, std::uint32_t path_length, const char* path, std::uint32_t range_count,
                       const range_record* ranges, std::uint8_t, std::uint8_t) override {
        // The file id and both flags are not recorded here, and last_size keeps the value from the
        // last open.
        last_call = "reopen";
        last_path.assign(path, path_length);
        last_ranges.assign(ranges, ranges + range_count);
        return S_OK;
    }
    // Operations that only return S_OK leave last_call untouched, so it still names the last
    // recorded operation after a close or flush.
    HRESULT CloseFile(std::int32_t) override { return S_OK; }
    HRESULT ReleaseFile(std::int32_t) override { return S_OK; }
    HRESULT FlushFile(std::int32_t) override { return S_OK; }
    HRESULT Write(std::int32_t, const void*, std::uint64_t start, std::uint64_t length) override {
        last_call = "write";
        last_start = start;
        last_length = length;
        return S_OK;
    }
    HRESULT QueryFile(std::int32_t) override { return S_OK; }
    HRESULT DiscardRanges(std::int32_t, std::uint32_t range_count, const range_record* ranges) override {
        last_call = "discard";
        last_ranges.assign(ranges, ranges + range_count);
        return S_OK;
    }
    HRESULT Read(std::int32_t, void*, std::uint64_t start, std::uint64_t length, std::uint32_t,
                 std::int32_t* result) override {
        // The buffer is not filled; the caller finds its old contents there, whatever read_answer
        // says.
        last_call = "read";
        last_start = start;
        last_length = length;
        *result = read_answer;
        return S_OK;
    }
    HRESULT NotifyRange(std::int32_t, std::uint64_t start, std::uint64_t length) override {
        last_call = "notify";
        last_start = start;
        last_length = length;
        return S_OK;
    }
    HRESULT ReadForCheck(std::int32_t, void*, std::uint64_t start, std::uint64_t length,
                         std::int32_t* result) override {
        // Has a label of its own, so a test can tell a checking read from a plain one with the
        // same range.
        last_call = "read_for_check";
        last_start = start;
        last_length = length;
        *result = read_answer;
        return S_OK;
    }
    HRESULT SetFileValue1(std::int32_t, std::uint32_t) override { return S_OK; }
    HRESULT SetFileValue2(std::int32_t, std::uint32_t) override { return S_OK; }
};

class back_agent : public counted<IBackAgent_reserved_stubs, IID_IBackAgent> {
public:
    HRESULT OpenChannel(std::uint32_t, std::uint32_t, const char*, std::uint16_t, IBackAgentChannel** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
};

// Adds nothing to the counting base, which makes it handy wherever a test needs just some COM
// object.
class debug_console : public counted<IDebugConsole, IID_IDebugConsole> {};

class upload_manager : public counted<IUploadManager, IID_IUploadManager> {
public:
    HRESULT QueueSend(std::uint32_t, IUploadOperation*, IAsynTcpSocket*, std::uint32_t, std::uint8_t, std::int32_t,
                      const std::uint8_t*, std::uint32_t, std::int32_t, std::int32_t) override {
        // Refuses every send, so no operation is ever queued here and the calls below have nothing
        // to track.
        return E_NOTIMPL;
    }
    HRESULT OnOperationComplete(IAsynIoOperation*) override { return S_OK; }
    HRESULT IsOwnOperation(IAsynIoOperation*) override { return S_FALSE; }
    HRESULT Withdraw(IAsynTcpSocket*, IUploadOperation*) override { return S_FALSE; }
    HRESULT ForgetSocket(IAsynTcpSocket*) override { return S_OK; }
};

class choke_service : public counted<IChokeService_reserved_stubs, IID_IChokeService> {
public:
    // Pipes in the order they were removed, held as bare addresses without references.
    std::vector<IChokePipe*> removed;
    HRESULT AddPipe(IChokePipe*, std::int32_t) override { return S_OK; }
    HRESULT RemovePipe(IChokePipe* pipe) override {
        removed.push_back(pipe);
        return S_OK;
    }
    HRESULT GetQueueLength(std::uint32_t* length) override {
        *length = 0;
        return S_OK;
    }
};

class range_dispatcher_service : public counted<IRangeDispatcherService, IID_IRangeDispatcherService> {
public:
    HRESULT RegisterTask(IErrorCorrect*, IPriorityRangesGetter*, IUndownloadRangesGetter*, ITaskInfoForDispatcher*,
                         IRangeDispatcher** out) override {
        *out = nullptr;
        // No dispatcher is ever created: the output is null and the caller must cope with the
        // failure.
        return E_NOTIMPL;
    }
    HRESULT UnregisterTask(IRangeDispatcher*) override { return S_OK; }
};

}  // namespace fake_host
