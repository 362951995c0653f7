/*
 * Keeps the credited bytes twice, by resource for the whole file and by part and then resource, so
 * every change has to reach both maps. Byte ranges become part indexes through part_span, whose
 * last index is inclusive, and part_range gives the bytes to cut them at. Between calls add keeps
 * pointers into both maps, so code that erases or replaces entries has to call forget_last. Totals
 * come from the whole-file map, while copying a range walks only the parts it touches.
 */
#include "emule/emule_data_manager/emule_resource_download_record.h"

#include <algorithm>

namespace {

bool begins_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace

// Kinds overlap: "peer-lorq" is both peer and lorq, so the totals of different kinds cannot simply
// be added up.
bool is_resource_of_kind(const std::string& resource_id, int kind) {
    switch (kind) {
    case resource_kind_emule:
        return begins_with(resource_id, "emule");
    case resource_kind_bt:
        return begins_with(resource_id, "bt");
    case resource_kind_other:
        return !begins_with(resource_id, "peer") && !begins_with(resource_id, "bt") &&
               !begins_with(resource_id, "emule");
    case resource_kind_peer:
        return begins_with(resource_id, "peer");
    case resource_kind_oversi:
        return begins_with(resource_id, "oversi");
    case resource_kind_lorq:
        return begins_with(resource_id, "peer") && resource_id.find("lorq") != std::string::npos;
    default:
        return false;
    }
}

emule_resource_download_record::emule_resource_download_record(std::uint64_t file_size, std::uint32_t part_size)
    : _file_size(file_size), _part_size(part_size) {}

// The remembered pointers start null: those of other point into its own maps.
emule_resource_download_record::emule_resource_download_record(const emule_resource_download_record& other)
    : _resources(other._resources), _parts(other._parts), _file_size(other._file_size), _part_size(other._part_size) {}

emule_resource_download_record& emule_resource_download_record::operator=(const emule_resource_download_record& other) {
    if (this == &other) return *this;
    _resources = other._resources;
    _parts = other._parts;
    _file_size = other._file_size;
    _part_size = other._part_size;
    // Assigning the maps may free or reuse the entries that the pointers refer to.
    forget_last();
    return *this;
}

bool emule_resource_download_record::part_span(const range& r, std::uint64_t& first, std::uint64_t& last) const {
    return get_block_index_span(r, _file_size, _part_size, first, last);
}

range emule_resource_download_record::part_range(std::uint64_t index) const {
    return get_block_range(index, _file_size, _part_size);
}

void emule_resource_download_record::add(const std::string& resource_id, const range_queue& ranges) {
    // Leaving here keeps the lookup below from creating a resource with no bytes.
    if (ranges.empty()) return;
    // A range past the file would name parts that do not exist (and an
    // open-ended one billions of them).
    range_queue clipped;
    const range_queue* inside = &ranges;
    // The last range ends furthest, so it alone tells whether clipping is needed. With a file of
    // 100 bytes, [90, 120) is credited as [90, 100).
    if (ranges.ranges().back().end() > _file_size) {
        ranges.intersect_to(range(0, _file_size), clipped);
        if (clipped.empty()) return;
        inside = &clipped;
    }
    // Inserting into a std::map does not move its other entries, so the pointer holds across calls
    // until an entry is erased. A new resource also drops the part pointer, which belongs to the
    // previous one.
    if (_last_total == nullptr || resource_id != _last_id) {
        _last_id = resource_id;
        _last_total = &_resources[resource_id];
        _last_part_ranges = nullptr;
    }
    // Range by range: a resource of a download in random order holds many
    // ranges, and a block adds one or two.
    for (const range& r : inside->ranges()) _last_total->add_range(r);
    // With parts of 100 bytes, [150, 250) gives [150, 200) to part 1 and [200, 250) to part 2.
    for (const range& r : inside->ranges()) {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        if (!part_span(r, first, last)) continue;
        for (std::uint64_t index = first; index <= last; ++index) {
            range piece;
            if (!intersect_ranges(r, part_range(index), piece)) continue;
            if (_last_part_ranges == nullptr || index != _last_part) {
                _last_part = index;
                _last_part_ranges = &_parts[static_cast<std::uint32_t>(index)][resource_id];
            }
            _last_part_ranges->add_range(piece);
        }
    }
}

void emule_resource_download_record::remove(const range& r) {
    if (r.empty()) return;
    // Has to come before the erasing below, which may free the remembered entries.
    forget_last();
    const range_queue taken(r);
    for (auto it = _resources.begin(); it != _resources.end();) {
        it->second.subtract(taken);
        it = it->second.empty() ? _resources.erase(it) : std::next(it);
    }
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (!part_span(r, first, last)) return;
    // Parts without credited bytes have no entry, so the walk goes over the entries present, not
    // over every index.
    auto part = _parts.lower_bound(static_cast<std::uint32_t>(first));
    while (part != _parts.end() && part->first <= last) {
        for (auto it = part->second.begin(); it != part->second.end();) {
            it->second.subtract(taken);
            it = it->second.empty() ? part->second.erase(it) : std::next(it);
        }
        part = part->second.empty() ? _parts.erase(part) : std::next(part);
    }
}

void emule_resource_download_record::copy_range_to(emule_resource_download_record& other, const range& r) const {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (!part_span(r, first, last)) return;
    for (auto part = _parts.lower_bound(static_cast<std::uint32_t>(first)); part != _parts.end() && part->first <= last;
         ++part) {
        // Pieces arrive cut at this record's part edges; add splits them again by the part size of
        // other.
        for (const auto& [resource_id, ranges] : part->second) {
            range_queue piece;
            ranges.intersect_to(r, piece);
            if (!piece.empty()) other.add(resource_id, piece);
        }
    }
}

void emule_resource_download_record::collect_resource_ids(std::vector<std::string>& out) const {
    for (const auto& entry : _resources) out.push_back(entry.first);
}

std::uint64_t emule_resource_download_record::bytes_by_kind(int kind, const range_queue* filter) const {
    if (filter == nullptr) {
        std::uint64_t total = 0;
        for (const auto& [resource_id, ranges] : _resources) {
            if (is_resource_of_kind(resource_id, kind)) total += ranges.total_length();
        }
        return total;
    }
    // With [0, 100) from one resource and [50, 150) from another of the same kind, the unfiltered
    // sum is 200; a filter of [0, 120) gives 120.
    range_queue all;
    for (const auto& [resource_id, ranges] : _resources) {
        if (is_resource_of_kind(resource_id, kind)) all.unite(ranges);
    }
    all.intersect(*filter);
    return all.total_length();
}

void emule_resource_download_record::clear() {
    forget_last();
    _resources.clear();
    _parts.clear();
}

// The pointer is good only until the part's entry is dropped by remove, clear or an assignment.
const emule_resource_download_record::resource_map* emule_resource_download_record::part_resources(
    std::uint32_t index) const {
    const auto found = _parts.find(index);
    return found == _parts.end() ? nullptr : &found->second;
}
