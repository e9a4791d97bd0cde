#pragma once
// PATCH bodies: JSON merge patch and the strategic merge patch that kubectl sends.
#include "platform/base/result.h"
#include "platform/json/value.h"

namespace bf::kubesim {

// RFC 7386: objects merge member by member, null removes a member, anything else
// (lists included) replaces.
Result<json::Value> applyMergePatch(const json::Value& original, const json::Value& patch);

// Like a merge patch, except that lists of keyed items (containers and env by name,
// container ports by containerPort, volumeMounts by mountPath, conditions by type, ...)
// merge item by item, and the directives $patch (replace, delete, merge),
// $setElementOrder/<list>, $retainKeys and $deleteFromPrimitiveList/<list> are obeyed.
Result<json::Value> applyStrategicMergePatch(const json::Value& original, const json::Value& patch);

}  // namespace bf::kubesim
