// The audit fields of a Java back end: creation and update times, creator,
// updater, deletion flag, tenant, version and remark fields declared by the
// well-known base entity classes, and their cache file "audit_fields/1".
#pragma once

#include "zorvat/analyzer/backend_enrich/gildrow/gildrow.hpp"
#include "zorvat/base/ordered_map.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::istrova {

struct AuditFields {
    std::vector<std::string> field_names;  // in the order first found
    OrderedMap<std::string> sources;       // name -> base class that declares it
    // Field by field; sources compare as dicts (order aside).
    bool operator==(const AuditFields& other) const;
};

// Looked up in this order; the first that declares a name owns it.
inline constexpr std::string_view BASE_CLASS_CANDIDATES[] = {
    "BaseDO", "BaseEntity", "BaseDomain", "TenantBaseDO", "BaseEntityWithTenant",
    "AbstractBaseEntity", "AuditableEntity", "BaseDocument"};
inline constexpr std::string_view AUDIT_FIELD_NAMES[] = {
    "createTime", "create_time", "createdAt", "created_at",
    "updateTime", "update_time", "updatedAt", "updated_at", "modifyTime", "modify_time", "lastModifiedTime",
    "creator", "createBy", "create_by", "createdBy",
    "updater", "updateBy", "update_by", "updatedBy",
    "deleted", "delFlag", "del_flag",
    "tenantId", "tenant_id",
    "version", "remark"};
bool is_audit_field_name(std::string_view name);

inline constexpr std::string_view CACHE_SCHEMA = "audit_fields/1";

// repo_root: the root the index's file paths are relative to.
AuditFields find_audit_fields(const gildrow::Gildrow& gildrow, const std::filesystem::path& repo_root);

void save_audit_fields(const AuditFields& audit, const std::filesystem::path& cache_path);
// nullopt: no usable file. Content of the wrong shape raises TypeError; bytes
// that are not UTF-8 raise UnicodeDecodeError.
std::optional<AuditFields> load_audit_fields(const std::filesystem::path& cache_path);

}  // namespace zorvat::istrova
