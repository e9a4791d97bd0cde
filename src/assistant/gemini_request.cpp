/*
 * Turns the posted JSON into a GeminiRequest, stopping at the first member of the wrong type and
 * returning an error that handleGemini sends back with status 400.
 */
#include "assistant/gemini.h"

#include <utility>

#include "platform/json/members.h"
#include "platform/json/value.h"

namespace bf::assistant {

Result<GeminiRequest> decodeGeminiRequest(std::string_view body) {
  auto doc = json::parseObject(body);
  if (!doc) return doc.error();
  const json::Value& v = *doc;
  GeminiRequest req;
  // Pairs each JSON name with the field it fills; only "namespace" differs, landing in ns.
  for (auto [key, out] : {std::pair{"provider", &req.provider},
                          {"apiKey", &req.apiKey},
                          {"model", &req.model},
                          {"namespace", &req.ns},
                          {"pod", &req.pod}}) {
    if (auto st = json::takeString(v, key, out); !st) return st.error();
  }
  if (auto st = json::takeInt(v, "maxTokens", &req.maxTokens); !st) return st.error();
  // A null history passes and leaves the list empty, which handleGemini then refuses with its own
  // message.
  const auto& hist = v["history"];
  if (!hist.isNull() && !hist.isArray()) return Error("history must be an array");
  for (const auto& t : hist.asArray()) {
    if (!t.isObject() && !t.isNull()) return Error("history items must be objects");
    ChatTurn turn;
    if (auto st = json::takeString(t, "role", &turn.role); !st)
      return Error("history " + st.error().text);
    if (auto st = json::takeString(t, "text", &turn.text); !st)
      return Error("history " + st.error().text);
    req.history.push_back(std::move(turn));
  }
  return req;
}

}  // namespace bf::assistant
