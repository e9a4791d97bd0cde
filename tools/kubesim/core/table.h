#pragma once
// Server-side printing: the meta.k8s.io/v1 Table that kubectl asks for with
// "Accept: application/json;as=Table;...", with the columns kubectl users expect.
#include <cstdint>
#include <string>
#include <vector>

#include "core/resources.h"
#include "core/store.h"

namespace bf::kubesim {

std::string renderTable(const ResourceInfo& r, const std::vector<EntryPtr>& items, int64_t rv);

// kubectl's age form: "45s", "3m20s", "25m", "5h10m", "25h", "3d4h", "40d", "2y".
std::string humanAge(int64_t seconds);

}  // namespace bf::kubesim
