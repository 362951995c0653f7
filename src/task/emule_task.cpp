/*
 * Keeps a task's kind and the host's origin record, written whole by one setter and copied out by
 * one getter. A separate flag marks the record as present, so a record of empty strings and a zero
 * product flag still counts as set.
 */
#include "task/emule_task.h"

emule_task::emule_task(std::uint32_t kind) : _kind(kind) {}

emule_task::~emule_task() = default;

void emule_task::set_origin_info(const std::string& version, std::uint32_t product_flag, const std::string& partner_id,
                                 const std::string& extra) {
    _origin_version = version;
    _origin_product_flag = product_flag;
    _origin_partner_id = partner_id;
    _origin_extra = extra;
    _has_origin = true;
}

bool emule_task::get_origin_info(std::string& version, std::uint32_t& product_flag, std::string& partner_id,
                                 std::string& extra) const {
    if (!_has_origin) return false;
    version = _origin_version;
    product_flag = _origin_product_flag;
    partner_id = _origin_partner_id;
    extra = _origin_extra;
    return true;
}
