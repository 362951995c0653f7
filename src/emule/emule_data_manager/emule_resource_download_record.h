// emule_resource_download_record: which resource delivered which bytes of a
// download, for the whole file and split by part. The split names the
// resources behind a corrupt part; the totals give the download's bytes by
// resource kind; the configuration file stores the per-resource ranges.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/range.h"
#include "runtime/range_queue.h"

// Resource kinds, told by the resource id text.
enum emule_resource_kind : int {
    // Begins "emule" (a peer: "emule://" + dotted address + ":" + port).
    resource_kind_emule = 0,
    // Begins "bt".
    resource_kind_bt = 1,
    // Begins with none of "peer", "bt", "emule" (so "oversi" counts here too).
    resource_kind_other = 2,
    // Begins "peer" (so the lorq-marked ones count here too).
    resource_kind_peer = 3,
    // Begins "oversi".
    resource_kind_oversi = 4,
    // Begins "peer" and contains "lorq".
    resource_kind_lorq = 5,
};

// True when the resource id belongs to kind (by the rules above).
bool is_resource_of_kind(const std::string& resource_id, int kind);

class emule_resource_download_record {
public:
    using resource_map = std::map<std::string, range_queue>;

    emule_resource_download_record(std::uint64_t file_size, std::uint32_t part_size);
    virtual ~emule_resource_download_record() = default;
    // A copy has the maps and none of the entries add remembers.
    emule_resource_download_record(const emule_resource_download_record& other);
    emule_resource_download_record& operator=(const emule_resource_download_record& other);

    // Credits ranges to the resource, in the whole-file map and in the map of
    // every part they touch (clipped to that part). Bytes past the file size
    // are not credited.
    void add(const std::string& resource_id, const range_queue& ranges);
    // Takes the range out of every resource, in both maps; resources and
    // parts left empty are dropped.
    void remove(const range& r);
    // For every resource that delivered bytes inside r, adds those bytes to
    // other under the same resource id.
    void copy_range_to(emule_resource_download_record& other, const range& r) const;
    // Appends every resource id, in map (byte-wise) order.
    void collect_resource_ids(std::vector<std::string>& out) const;
    // Over the resources of kind: without a filter, the sum of their totals
    // (bytes two resources both delivered count twice); with one, the length
    // of the union of their ranges inside the filter.
    std::uint64_t bytes_by_kind(int kind, const range_queue* filter = nullptr) const;
    void clear();

    bool empty() const { return _resources.empty(); }
    const resource_map& resources() const { return _resources; }
    // The resources that delivered bytes of part index, with those bytes;
    // null when none did.
    const resource_map* part_resources(std::uint32_t index) const;

    std::uint64_t file_size() const { return _file_size; }
    std::uint32_t part_size() const { return _part_size; }

private:
    // The indexes of the parts that r touches inside the file.
    bool part_span(const range& r, std::uint64_t& first, std::uint64_t& last) const;
    range part_range(std::uint64_t index) const;
    void forget_last() {
        _last_total = nullptr;
        _last_part_ranges = nullptr;
    }

    resource_map _resources;
    std::map<std::uint32_t, resource_map> _parts;
    std::uint64_t _file_size;
    std::uint32_t _part_size;
    // The entries the last add credited (null once any entry may have gone):
    // a peer's blocks come packet by packet, each for the same resource and
    // mostly the same part as the one before.
    std::string _last_id;
    range_queue* _last_total = nullptr;
    std::uint64_t _last_part = 0;
    range_queue* _last_part_ranges = nullptr;
};
