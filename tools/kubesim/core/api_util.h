#pragma once
// Answer helpers shared by the handler's files (api.cpp, watch.cpp).
#include <cstdint>
#include <string>
#include <vector>

#include "core/resources.h"
#include "core/selectors.h"
#include "core/store.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace bf::kubesim {

// A JSON answer with its length and a final newline.
void sendJson(http::ResponseWriter& w, int status, std::string body);

// A List of items[from, from+count); a continue token, when given, goes into the list's
// metadata with the count of the items after this page.
std::string listBody(const ResourceInfo& r, int64_t rv, const std::vector<EntryPtr>& items,
                     size_t from = 0, size_t count = SIZE_MAX,
                     const std::string& continueToken = {}, int64_t remaining = 0);

bool wantsTable(const http::Request& r);

struct Selectors {
  LabelSelector labels;
  FieldSelector fields;
};
Result<Selectors> selectorsOf(const http::Request& r);

}  // namespace bf::kubesim
