/*
 * Turns JSON answers from the Kubernetes API, the metrics API and the kubelet summary into the
 * slim structs callers work with, picking out the fields named here and ignoring the rest. A
 * public decode call chooses a wrapper for the shape it expects (one object, whole list, item by
 * item, list page or watch line); the wrapper starts a simdjson on-demand parse and hands values
 * to per-kind readers built on eachField, eachItem and the scalar helpers. Values are consumed
 * front to back while the parser holds them, so readers copy what they keep. A missing or
 * wrong-typed field generally leaves a default, while parse errors and a wrong top-level shape are
 * thrown as simdjson_error and become an Error in the wrapper. Parsers are reused per thread, so
 * calls on different threads do not share one.
 */
#include "platform/kube/decode.h"

#include <simdjson.h>

#include <functional>
#include <memory>
#include <optional>

#include "platform/base/duration.h"
#include "platform/base/strings.h"
#include "platform/http/http.h"
#include "platform/kube/watch.h"

namespace bf::kube {

namespace od = simdjson::ondemand;

namespace {

// Lenient scalar readers: null (or a different kind) gives the zero value, so an
// absent optional field never fails a whole list.
std::string_view str(od::value v) {
  // type() only peeks, so the value is still unread when get_string consumes it below. The
  // returned view points into the parser's own buffer and dies when that parser rewinds or starts
  // another document.
  if (v.type() != od::json_type::string) return {};
  return v.get_string().value();
}
// Copies the text out of the parser's buffer, which is what makes a decoded struct outlive the
// parse.
std::string text(od::value v) { return std::string(str(v)); }

int64_t i64(od::value v) {
  if (v.type() != od::json_type::number) return 0;
  int64_t out = 0;
  if (v.get_int64().get(out) == simdjson::SUCCESS) return out;
  double d = 0;
  if (v.get_double().get(d) == simdjson::SUCCESS) return static_cast<int64_t>(d);
  return 0;
}
int32_t i32(od::value v) { return static_cast<int32_t>(i64(v)); }

bool boolean(od::value v) {
  if (v.type() != od::json_type::boolean) return false;
  return v.get_bool().value();
}

// Takes the value by reference and only peeks at its type, so callers can test first and iterate
// afterwards. A JSON null is neither an object nor an array.
bool isObject(od::value& v) { return v.type() == od::json_type::object; }
bool isArray(od::value& v) { return v.type() == od::json_type::array; }

// Calls fn(key, value) for every member of an object value (any order).
template <typename Fn>
void eachField(od::value v, Fn&& fn) {
  // Null, scalars and arrays count as having no members, so nested reads need no checks of their
  // own: a null "status" just leaves its fields at their defaults.
  if (!isObject(v)) return;
  for (od::field f : v.get_object()) {
    // The key has to be taken before the value, because the parser moves forward only. Unescaping
    // it lets callers compare plain names even if the JSON wrote some characters as escapes. A
    // value that fn leaves unread is skipped by the iteration.
    std::string_view key = f.unescaped_key();
    fn(key, f.value());
  }
}

// Calls fn on array elements in document order. Anything but an array counts as empty, so a null
// list and an absent one look the same to callers.
template <typename Fn>
void eachItem(od::value v, Fn&& fn) {
  if (!isArray(v)) return;
  for (od::value item : v.get_array()) fn(item);
}

// Nanoseconds since the Unix epoch. Null, an empty string and text that does not parse all give 0,
// so 0 has to be read as "no time".
int64_t timeNanos(od::value v) {
  std::string_view s = str(v);
  if (s.empty()) return 0;
  auto r = parseRFC3339Nanos(s);
  return r.ok() ? *r : 0;
}
int64_t timeSeconds(od::value v) {
  int64_t n = timeNanos(v);
  // Division truncates toward zero, which is one too high for a negative time with a fraction:
  // -1500000000 ns gives -1 with remainder -500000000, and the step below makes it -2.
  int64_t s = n / 1000000000;
  if (n % 1000000000 < 0) s--;  // floor for stamps before 1970
  return s;
}

// Accepts both spellings of a quantity, a string such as "250m" and a bare number such as 2. Other
// kinds and unparsable text give a default Quantity, so a caller that must tell these apart from a
// real value needs optQuantity.
Quantity quantity(od::value v) {
  std::string_view s;
  if (v.type() == od::json_type::string) {
    s = v.get_string().value();
  } else if (v.type() == od::json_type::number) {
    // The number's source text goes to the same parser as strings, avoiding a detour through
    // floating point. The raw token runs on to the next token, so it can end in whitespace, as in
    // "2\n  ", which has to go before parsing.
    s = v.raw_json_token();
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
      s.remove_suffix(1);
  } else {
    return {};
  }
  auto q = Quantity::parse(s);
  return q.ok() ? *q : Quantity{};
}

// Keeps entries in document order, including ones whose quantity did not parse; has() is therefore
// true for those too, with a default amount.
ResourceList resourceList(od::value v) {
  ResourceList rl;
  eachField(v, [&](std::string_view k, od::value val) {
    std::string name(k);
    rl.items.emplace_back(std::move(name), quantity(val));
  });
  return rl;
}

// An ordered list of pairs, not a map: repeated keys are all kept, and lookup later answers with
// the first. A value that is not a string is stored as "".
std::vector<std::pair<std::string, std::string>> stringMap(od::value v) {
  std::vector<std::pair<std::string, std::string>> out;
  eachField(v, [&](std::string_view k, od::value val) { out.emplace_back(std::string(k), text(val)); });
  return out;
}

// A port may be a number or the name of a container port: 8080 sets number, "http" sets isName and
// name. Null or another kind ends as number 0 with isName unset.
IntOrString intOrString(od::value v) {
  IntOrString out;
  if (v.type() == od::json_type::string) {
    out.isName = true;
    out.name = text(v);
  } else {
    out.number = i64(v);
  }
  return out;
}

// What a single-object read keeps beyond a list item's fields (annotations, probes).
enum class Detail { List, Object };

// The default detail drops annotations, so kinds read without passing a detail never carry them,
// even when fetched as a single object.
ObjectMeta objectMeta(od::value v, Detail detail = Detail::List) {
  ObjectMeta m;
  eachField(v, [&](std::string_view k, od::value val) {
    if (k == "annotations" && detail == Detail::Object) {
      m.annotations = stringMap(val);
    } else if (k == "name") {
      m.name = text(val);
    } else if (k == "namespace") {
      m.namespace_ = text(val);
    } else if (k == "creationTimestamp") {
      m.creationTimestamp = timeSeconds(val);
    } else if (k == "labels") {
      m.labels = stringMap(val);
    } else if (k == "ownerReferences") {
      eachItem(val, [&](od::value item) {
        OwnerReference o;
        eachField(item, [&](std::string_view ok, od::value ov) {
          if (ok == "kind")
            o.kind = text(ov);
          else if (ok == "name")
            o.name = text(ov);
          else if (ok == "apiVersion")
            o.apiVersion = text(ov);
          else if (ok == "controller")
            o.controller = boolean(ov);
        });
        m.ownerReferences.push_back(std::move(o));
      });
    }
  });
  return m;
}

// One Condition comes out per array element, even for an element that is not an object, which
// stays at its defaults.
std::vector<Condition> conditions(od::value v) {
  std::vector<Condition> out;
  eachItem(v, [&](od::value item) {
    Condition c;
    eachField(item, [&](std::string_view k, od::value val) {
      if (k == "type")
        c.type = text(val);
      else if (k == "status")
        c.status = text(val);
      else if (k == "reason")
        c.reason = text(val);
      else if (k == "message")
        c.message = text(val);
      else if (k == "lastTransitionTime")
        c.lastTransitionTime = timeSeconds(val);
    });
    out.push_back(std::move(c));
  });
  return out;
}

// Empty when the probe has no httpGet object, as with exec or TCP probes, so the result also tells
// whether there is an HTTP check at all.
std::optional<HttpGetAction> httpGet(od::value probe) {
  std::optional<HttpGetAction> out;
  eachField(probe, [&](std::string_view k, od::value get) {
    // A null httpGet must not produce an action, hence the type test before anything is built.
    if (k != "httpGet" || !isObject(get)) return;
    HttpGetAction a;
    eachField(get, [&](std::string_view gk, od::value gv) {
      if (gk == "scheme")
        a.scheme = text(gv);
      else if (gk == "path")
        a.path = text(gv);
      else if (gk == "port")
        a.port = intOrString(gv);
    });
    out = std::move(a);
  });
  return out;
}

// Serves ordinary and init containers alike. With Detail::List the probe members match no branch
// and are skipped, so the probes stay empty, which does not mean that the container has none.
std::vector<Container> containers(od::value v, Detail detail) {
  std::vector<Container> out;
  eachItem(v, [&](od::value item) {
    Container c;
    eachField(item, [&](std::string_view k, od::value val) {
      if (detail == Detail::Object && k == "readinessProbe") {
        c.readinessProbe = httpGet(val);
      } else if (detail == Detail::Object && k == "livenessProbe") {
        c.livenessProbe = httpGet(val);
      } else if (detail == Detail::Object && k == "startupProbe") {
        c.startupProbe = httpGet(val);
      } else if (k == "name") {
        c.name = text(val);
      } else if (k == "image") {
        c.image = text(val);
      } else if (k == "resources") {
        eachField(val, [&](std::string_view rk, od::value rv) {
          if (rk == "requests")
            c.requests = resourceList(rv);
          else if (rk == "limits")
            c.limits = resourceList(rv);
        });
      } else if (k == "ports") {
        // A port without a "name" or "protocol" keeps the struct's own defaults, since an absent
        // member never reaches these assignments.
        eachItem(val, [&](od::value pv) {
          Container::Port p;
          eachField(pv, [&](std::string_view pk, od::value x) {
            if (pk == "name")
              p.name = text(x);
            else if (pk == "protocol")
              p.protocol = text(x);
            else if (pk == "containerPort")
              p.containerPort = i32(x);
          });
          c.ports.push_back(std::move(p));
        });
      }
    });
    out.push_back(std::move(c));
  });
  return out;
}

// The present flag is what separates "in this state with no details" from "not in this state": {}
// sets it, null or an absent member does not. Only the terminated state asks for the exit code.
ContainerState containerState(od::value v, bool withExit) {
  ContainerState s;
  if (!isObject(v)) return s;
  s.present = true;
  eachField(v, [&](std::string_view k, od::value val) {
    if (k == "reason")
      s.reason = text(val);
    else if (k == "message")
      s.message = text(val);
    else if (withExit && k == "exitCode")
      s.exitCode = i32(val);
  });
  return s;
}

std::vector<ContainerStatus> containerStatuses(od::value v) {
  std::vector<ContainerStatus> out;
  eachItem(v, [&](od::value item) {
    ContainerStatus cs;
    eachField(item, [&](std::string_view k, od::value val) {
      if (k == "name") {
        cs.name = text(val);
      } else if (k == "ready") {
        cs.ready = boolean(val);
      } else if (k == "restartCount") {
        cs.restartCount = i32(val);
      } else if (k == "state") {
        // The three states are recorded independently, so readers should check their present flags
        // and not infer the state from an empty reason.
        eachField(val, [&](std::string_view sk, od::value sv) {
          if (sk == "waiting")
            cs.waiting = containerState(sv, false);
          else if (sk == "running")
            cs.running = containerState(sv, false);
          else if (sk == "terminated")
            cs.terminated = containerState(sv, true);
        });
      }
    });
    out.push_back(std::move(cs));
  });
  return out;
}

// The one pod reader behind lists, watch events and single reads; detail decides whether
// annotations and HTTP probes are kept and is passed down to both places that need it.
Pod pod(od::value v, Detail detail) {
  Pod p;
  eachField(v, [&](std::string_view k, od::value val) {
    if (k == "metadata") {
      p.meta = objectMeta(val, detail);
    } else if (k == "spec") {
      eachField(val, [&](std::string_view sk, od::value sv) {
        if (sk == "containers")
          p.containers = containers(sv, detail);
        else if (sk == "initContainers")
          p.initContainers = containers(sv, detail);
        else if (sk == "nodeName")
          p.nodeName = text(sv);
      });
    } else if (k == "status") {
      eachField(val, [&](std::string_view sk, od::value sv) {
        if (sk == "phase")
          p.phase = text(sv);
        else if (sk == "podIP")
          p.podIP = text(sv);
        else if (sk == "conditions")
          p.conditions = conditions(sv);
        else if (sk == "containerStatuses")
          p.containerStatuses = containerStatuses(sv);
      });
    }
  });
  return p;
}

// Adapts pod to the one-argument form that the list and watch wrappers call, fixing the smaller
// detail level.
Pod podItem(od::value v) { return pod(v, Detail::List); }

// Metadata is read at list detail even for a single service, so annotation() on a decoded service
// returns "".
Service service(od::value v) {
  Service svc;
  eachField(v, [&](std::string_view k, od::value val) {
    if (k == "metadata") {
      svc.meta = objectMeta(val);
    } else if (k == "spec") {
      eachField(val, [&](std::string_view sk, od::value sv) {
        if (sk == "selector") {
          svc.selector = stringMap(sv);
        } else if (sk == "ports") {
          eachItem(sv, [&](od::value pv) {
            Service::Port p;
            eachField(pv, [&](std::string_view pk, od::value x) {
              if (pk == "name")
                p.name = text(x);
              else if (pk == "protocol")
                p.protocol = text(x);
              else if (pk == "port")
                p.port = i32(x);
              else if (pk == "targetPort")
                p.targetPort = intOrString(x);
            });
            svc.ports.push_back(std::move(p));
          });
        }
      });
    }
  });
  return svc;
}

Job job(od::value v) {
  Job j;
  eachField(v, [&](std::string_view k, od::value val) {
    if (k == "metadata") {
      j.meta = objectMeta(val);
    } else if (k == "spec") {
      eachField(val, [&](std::string_view sk, od::value sv) {
        // The type test matters because i32 turns null into 0, and zero completions or a zero
        // deadline is not the same as none being set. Without a number the field is not touched.
        if (sk == "completions" && sv.type() == od::json_type::number)
          j.completions = i32(sv);
        else if (sk == "activeDeadlineSeconds" && sv.type() == od::json_type::number)
          j.activeDeadlineSeconds = i64(sv);
      });
    } else if (k == "status") {
      eachField(val, [&](std::string_view sk, od::value sv) {
        if (sk == "succeeded")
          j.status.succeeded = i32(sv);
        else if (sk == "failed")
          j.status.failed = i32(sv);
        else if (sk == "active")
          j.status.active = i32(sv);
        else if (sk == "startTime")
          j.status.startTime = timeSeconds(sv);
        else if (sk == "completionTime")
          j.status.completionTime = timeSeconds(sv);
        else if (sk == "conditions")
          j.status.conditions = conditions(sv);
      });
    }
  });
  return j;
}

// Both time styles are kept side by side: an event may carry lastTimestamp, eventTime or both, and
// the one that is null or absent reads as 0.
Event event(od::value v) {
  Event e;
  eachField(v, [&](std::string_view k, od::value val) {
    if (k == "metadata") {
      e.meta = objectMeta(val);
    } else if (k == "involvedObject") {
      eachField(val, [&](std::string_view ik, od::value iv) {
        if (ik == "kind")
          e.involvedObject.kind = text(iv);
        else if (ik == "namespace")
          e.involvedObject.namespace_ = text(iv);
        else if (ik == "name")
          e.involvedObject.name = text(iv);
      });
    } else if (k == "reason") {
      e.reason = text(val);
    } else if (k == "message") {
      e.message = text(val);
    } else if (k == "type") {
      e.type = text(val);
    } else if (k == "lastTimestamp") {
      e.lastTimestampNanos = timeNanos(val);
      // The seconds are worked out from the nanoseconds already read, since an on-demand value is
      // meant to be consumed once. It applies the same rounding down as timeSeconds.
      int64_t s = e.lastTimestampNanos / 1000000000;
      if (e.lastTimestampNanos % 1000000000 < 0) s--;
      e.lastTimestamp = s;
    } else if (k == "eventTime") {
      e.eventTime = timeSeconds(val);
    } else if (k == "count") {
      e.count = i32(val);
    }
  });
  return e;
}

// An absent "unschedulable" leaves the field at its default, and API servers normally omit it when
// false.
Node node(od::value v) {
  Node n;
  eachField(v, [&](std::string_view k, od::value val) {
    if (k == "metadata") {
      n.meta = objectMeta(val);
    } else if (k == "spec") {
      eachField(val, [&](std::string_view sk, od::value sv) {
        if (sk == "unschedulable") n.unschedulable = boolean(sv);
      });
    } else if (k == "status") {
      eachField(val, [&](std::string_view sk, od::value sv) {
        if (sk == "allocatable")
          n.allocatable = resourceList(sv);
        else if (sk == "capacity")
          n.capacity = resourceList(sv);
        else if (sk == "conditions")
          n.conditions = conditions(sv);
      });
    }
  });
  return n;
}

Namespace namespaceObj(od::value v) {
  Namespace ns;
  eachField(v, [&](std::string_view k, od::value val) {
    if (k == "metadata") {
      ns.meta = objectMeta(val);
    } else if (k == "status") {
      eachField(val, [&](std::string_view sk, od::value sv) {
        if (sk == "phase") ns.phase = text(sv);
      });
    }
  });
  return ns;
}

// Usage is kept per container as reported; adding up a pod's total is left to the caller.
PodMetrics podMetrics(od::value v) {
  PodMetrics pm;
  eachField(v, [&](std::string_view k, od::value val) {
    if (k == "metadata") {
      pm.meta = objectMeta(val);
    } else if (k == "containers") {
      eachItem(val, [&](od::value item) {
        ContainerMetrics cm;
        eachField(item, [&](std::string_view ck, od::value cv) {
          if (ck == "name")
            cm.name = text(cv);
          else if (ck == "usage")
            cm.usage = resourceList(cv);
        });
        pm.containers.push_back(std::move(cm));
      });
    }
  });
  return pm;
}

NodeMetrics nodeMetrics(od::value v) {
  NodeMetrics nm;
  eachField(v, [&](std::string_view k, od::value val) {
    if (k == "metadata")
      nm.meta = objectMeta(val);
    else if (k == "usage")
      nm.usage = resourceList(val);
  });
  return nm;
}

// Unlike i32, this tells an absent or null number from a real 0.
std::optional<int32_t> optI32(od::value v) {
  if (v.type() != od::json_type::number) return std::nullopt;
  return i32(v);
}

// Unlike quantity, this returns nothing for null, other kinds and unparsable text, so a metric
// without this member is not mistaken for one whose value is zero.
std::optional<Quantity> optQuantity(od::value v) {
  const od::json_type t = v.type();
  if (t != od::json_type::string && t != od::json_type::number) return std::nullopt;
  // A number is taken as source text, whose trailing whitespace is trimmed below before parsing.
  std::string_view s = t == od::json_type::string ? v.get_string().value() : v.raw_json_token();
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
    s.remove_suffix(1);
  auto q = Quantity::parse(s);
  if (!q.ok()) return std::nullopt;
  return *q;
}

// `side` is "target" for a spec entry and "current" for a status entry.
HorizontalPodAutoscaler::Metric hpaMetric(od::value v, std::string_view side) {
  // With side "target",
  // {"type":"Resource","resource":{"name":"cpu","target":{"averageUtilization":80}}} gives
  // hasResource, resourceName "cpu" and averageUtilization 80. Read with side "current" the same
  // entry would lose the 80, so spec and status must each pass their own side. Metrics of other
  // types keep just their type.
  HorizontalPodAutoscaler::Metric m;
  eachField(v, [&](std::string_view k, od::value val) {
    if (k == "type") {
      m.type = text(val);
    } else if (k == "resource" && isObject(val)) {
      m.hasResource = true;
      eachField(val, [&](std::string_view rk, od::value rv) {
        if (rk == "name") {
          m.resourceName = text(rv);
        } else if (rk == side) {
          eachField(rv, [&](std::string_view sk, od::value sv) {
            if (sk == "averageUtilization")
              m.averageUtilization = optI32(sv);
            else if (sk == "averageValue")
              m.averageValue = optQuantity(sv);
          });
        }
      });
    }
  });
  return m;
}

// The spec's metrics and the status's currentMetrics go to separate lists. They are not paired up
// here, so a reader comparing them should match by resource name and not by position.
HorizontalPodAutoscaler hpa(od::value v) {
  HorizontalPodAutoscaler h;
  eachField(v, [&](std::string_view k, od::value val) {
    if (k == "metadata") {
      h.meta = objectMeta(val);
    } else if (k == "spec") {
      eachField(val, [&](std::string_view sk, od::value sv) {
        if (sk == "scaleTargetRef") {
          eachField(sv, [&](std::string_view rk, od::value rv) {
            if (rk == "kind")
              h.refKind = text(rv);
            else if (rk == "name")
              h.refName = text(rv);
          });
        } else if (sk == "minReplicas") {
          // Kept optional so that an unset minimum can be told from an explicit 0.
          h.minReplicas = optI32(sv);
        } else if (sk == "maxReplicas") {
          h.maxReplicas = i32(sv);
        } else if (sk == "metrics") {
          eachItem(sv, [&](od::value m) { h.metrics.push_back(hpaMetric(m, "target")); });
        }
      });
    } else if (k == "status") {
      eachField(val, [&](std::string_view sk, od::value sv) {
        if (sk == "currentReplicas")
          h.currentReplicas = i32(sv);
        else if (sk == "desiredReplicas")
          h.desiredReplicas = i32(sv);
        else if (sk == "lastScaleTime")
          h.lastScaleTime = timeSeconds(sv);
        else if (sk == "currentMetrics")
          eachItem(sv, [&](od::value m) { h.currentMetrics.push_back(hpaMetric(m, "current")); });
        else if (sk == "conditions")
          h.conditions = conditions(sv);
      });
    }
  });
  return h;
}

// Runs fn on a parsed document, reading `json` in place when it has room for the
// parser's padding. simdjson errors surface as exceptions and end here.
template <typename T, typename Fn>
Result<T> withDocument(const std::string& json, const char* what, Fn&& fn) {
  // A parser's buffers grow to the largest document it read and stay with it: a
  // long-lived thread (a watch's) reading one large page would keep them for good, so
  // a large document gets a parser of its own.
  constexpr size_t kKeepParserBytes = 1 << 20;
  // One parser per thread and per instantiation of this template. Because iterate reuses its
  // buffers, fn must not start the same decode again on this thread while it is still reading.
  thread_local od::parser kept;
  std::optional<od::parser> own;
  // Up to 1 << 20 = 1048576 bytes use the kept parser; one byte more builds a parser that is freed
  // on return.
  od::parser& parser = json.size() <= kKeepParserBytes ? kept : own.emplace();
  std::unique_ptr<simdjson::padded_string> copy;
  simdjson::padded_string_view view;
  // simdjson reads in wide blocks that can run past the end of the text, so it needs spare bytes
  // after it. Spare capacity in the string will do and saves a copy of the whole body; json must
  // then stay unchanged until fn returns.
  if (json.capacity() >= json.size() + simdjson::SIMDJSON_PADDING) {
    view = simdjson::padded_string_view(json.data(), json.size(), json.capacity());
  } else {
    // The copy is held outside the try block because the view, and the values read through it,
    // point into it for the whole decode.
    copy = std::make_unique<simdjson::padded_string>(json);
    view = simdjson::padded_string_view(*copy);
  }
  try {
    od::document doc = parser.iterate(view);
    od::value root = doc.get_value();
    // The result has to own its data: views into the parser's buffers are no longer valid once the
    // parser is reused or destroyed.
    T out = fn(root);
    return out;
  } catch (const simdjson::simdjson_error& e) {
    // Only simdjson's exceptions are turned into an Error; anything else that fn or a caller's
    // callback throws passes through.
    return Error(std::string("decode ") + what + ": " + simdjson::error_message(e.error()));
  }
}

// A list's items handed over one by one as they are decoded.
template <typename T, typename ItemFn>
Status decodeEach(const std::string& json, const char* what, ItemFn itemFn,
                  const std::function<void(T&&)>& each) {
  // The bool is a placeholder, as withDocument has to return some value; only success or failure
  // matters here.
  auto r = withDocument<bool>(json, what, [&](od::value root) {
    if (!isObject(root)) throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
    eachField(root, [&](std::string_view k, od::value val) {
      // Parsing is lazy, so an error in the third item shows up after two have been handed over. A
      // caller must be ready to get a failed Status after some calls to each, and should discard
      // or tolerate what it gathered.
      if (k == "items") eachItem(val, [&](od::value item) { each(itemFn(item)); });
    });
    return true;
  });
  if (!r.ok()) return r.error();
  return {};
}

// All or nothing, in contrast to decodeEach: an error part way through drops the items read so
// far. An object without "items", or with a null one, is an empty list and not an error.
template <typename T, typename ItemFn>
Result<std::vector<T>> decodeList(const std::string& json, const char* what, ItemFn itemFn) {
  return withDocument<std::vector<T>>(json, what, [&](od::value root) {
    std::vector<T> out;
    if (!isObject(root)) {
      throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
    }
    eachField(root, [&](std::string_view k, od::value val) {
      if (k == "items") {
        eachItem(val, [&](od::value item) { out.push_back(itemFn(item)); });
      }
    });
    return out;
  });
}

// A list decoded together with the two values needed to go on from it: the continue token for the
// next page and the resourceVersion from which a watch can start. An empty token means there are
// no more pages.
template <typename T, typename ItemFn>
Result<ListPage<T>> decodePage(const std::string& json, const char* what, ItemFn itemFn) {
  return withDocument<ListPage<T>>(json, what, [&](od::value root) {
    ListPage<T> out;
    if (!isObject(root)) throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
    bool items = false;
    eachField(root, [&](std::string_view k, od::value val) {
      if (k == "metadata") {
        eachField(val, [&](std::string_view mk, od::value mv) {
          if (mk == "resourceVersion")
            out.resourceVersion = text(mv);
          else if (mk == "continue")
            out.continueToken = text(mv);
        });
      } else if (k == "items") {
        // Seeing the key is enough, so "items": null counts as a proper empty page. Only a body
        // with neither this key nor a resourceVersion is rejected below.
        items = true;
        eachItem(val, [&](od::value item) { out.items.push_back(itemFn(item)); });
      }
    });
    // Something else answered in the list's place (a Status, a proxy's page).
    if (!items && out.resourceVersion.empty()) {
      throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
    }
    return out;
  });
}

// One line of a watch stream: {"type": ..., "object": ...}, type first as API servers
// write it (the object's decoding depends on it). A second pass reads the object's
// resourceVersion, which the slim types do not keep.
template <typename T, typename ItemFn>
Result<WatchEvent<T>> decodeEvent(std::string_view line, const char* what, ItemFn itemFn) {
  // Kept between lines because a watch decodes many on the same thread; its buffers stay as large
  // as the longest line needed.
  thread_local od::parser parser;
  // A string_view says nothing about spare room behind it, so the line is always copied into a
  // padded buffer.
  const simdjson::padded_string padded(line);
  WatchEvent<T> ev;
  std::string name;
  try {
    od::document doc = parser.iterate(padded);
    od::value root = doc.get_value();
    if (!isObject(root)) throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
    bool haveObject = false;
    eachField(root, [&](std::string_view k, od::value val) {
      if (k == "type") {
        ev.type = text(val);
      } else if (k == "object") {
        // The type decides how the object is read, and the forward-only parser cannot hold the
        // object back until the type turns up. An "object" that comes before "type" is therefore
        // an error.
        if (ev.type.empty() || !isObject(val)) {
          throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
        }
        haveObject = true;
        // An ERROR event carries a Status instead of an object of the watched kind; its code lets
        // the caller see, for example, a 410 for an expired resourceVersion.
        if (ev.type == "ERROR") {
          eachField(val, [&](std::string_view sk, od::value sv) {
            if (sk == "code")
              ev.code = i32(sv);
            else if (sk == "reason")
              ev.reason = text(sv);
            else if (sk == "message")
              ev.message = text(sv);
          });
        } else if (ev.type != "BOOKMARK") {
          ev.object = itemFn(val);
        }
      }
    });
    if (!haveObject) throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
    // Going back to the start invalidates values and unescaped strings from the first pass. That
    // is harmless because ev holds its own copies by now.
    doc.rewind();
    od::value again = doc.get_value();
    eachField(again, [&](std::string_view k, od::value val) {
      if (k != "object") return;
      eachField(val, [&](std::string_view ok, od::value ov) {
        if (ok != "metadata") return;
        eachField(ov, [&](std::string_view mk, od::value mv) {
          // Read for ERROR events as well, where it may well be empty; the checks below exempt
          // that type.
          if (mk == "resourceVersion") ev.resourceVersion = text(mv);
          if (mk == "name") name = text(mv);
        });
      });
    });
  } catch (const simdjson::simdjson_error& e) {
    return Error(std::string("decode ") + what + ": " + simdjson::error_message(e.error()));
  }
  const auto& t = ev.type;
  // Checked after decoding, so an unknown type's object has already been read as the watched kind,
  // but the event is refused and never reaches the caller.
  if (t != "ADDED" && t != "MODIFIED" && t != "DELETED" && t != "BOOKMARK" && t != "ERROR") {
    return Error(std::string("decode ") + what + ": unknown event type " + quoteGo(t));
  }
  // Without a name the caller could not tell which object was changed or deleted. Bookmarks and
  // errors do not describe a single object and are let through.
  if ((t == "ADDED" || t == "MODIFIED" || t == "DELETED") && name.empty()) {
    return Error(std::string("decode ") + what + ": " + t + " object without metadata.name");
  }
  // The resourceVersion is the point from which a broken watch resumes, so an event that would
  // leave the caller without one is an error.
  if (t != "ERROR" && ev.resourceVersion.empty()) {
    return Error(std::string("decode ") + what + ": " + t + " object without resourceVersion");
  }
  return ev;
}

}  // namespace

// The unnamed pointer only selects the overload, which lets generic code choose the kind by type.
// It is never read, so a null Pod* is fine; the same holds for the overloads below.
Result<ListPage<Pod>> decodeListPage(const std::string& json, Pod*) {
  return decodePage<Pod>(json, "pod list", podItem);
}
Result<ListPage<Job>> decodeListPage(const std::string& json, Job*) {
  return decodePage<Job>(json, "job list", job);
}
Result<ListPage<Event>> decodeListPage(const std::string& json, Event*) {
  return decodePage<Event>(json, "event list", event);
}
Result<ListPage<Node>> decodeListPage(const std::string& json, Node*) {
  return decodePage<Node>(json, "node list", node);
}
Result<ListPage<Namespace>> decodeListPage(const std::string& json, Namespace*) {
  return decodePage<Namespace>(json, "namespace list", namespaceObj);
}
// Pods from a watch are read at list detail, just like those from a page, so replacing a listed
// pod with a watched one does not change which fields are filled.
Result<WatchEvent<Pod>> decodeWatchEvent(std::string_view line, Pod*) {
  return decodeEvent<Pod>(line, "pod event", podItem);
}
Result<WatchEvent<Job>> decodeWatchEvent(std::string_view line, Job*) {
  return decodeEvent<Job>(line, "job event", job);
}
Result<WatchEvent<Event>> decodeWatchEvent(std::string_view line, Event*) {
  return decodeEvent<Event>(line, "event event", event);
}
Result<WatchEvent<Node>> decodeWatchEvent(std::string_view line, Node*) {
  return decodeEvent<Node>(line, "node event", node);
}
Result<WatchEvent<Namespace>> decodeWatchEvent(std::string_view line, Namespace*) {
  return decodeEvent<Namespace>(line, "namespace event", namespaceObj);
}

// The first match wins. A missing name gives a default Quantity, the same as an entry that failed
// to parse, so use has() to tell whether the resource was listed.
Quantity ResourceList::get(std::string_view name) const {
  for (const auto& [k, v] : items)
    if (k == name) return v;
  return {};
}

bool ResourceList::has(std::string_view name) const {
  for (const auto& [k, v] : items)
    if (k == name) return true;
  return false;
}

namespace {
// A linear scan, suited to the small maps that labels and annotations are. A missing key and a key
// with an empty value both give "".
std::string lookup(const std::vector<std::pair<std::string, std::string>>& m,
                   std::string_view key) {
  for (const auto& [k, v] : m)
    if (k == key) return v;
  return {};
}
}  // namespace

std::string ObjectMeta::label(std::string_view key) const { return lookup(labels, key); }
// Useful only on a pod read by decodePod; the other readers leave annotations empty.
std::string ObjectMeta::annotation(std::string_view key) const {
  return lookup(annotations, key);
}

// Points into ownerReferences, so it is valid only while this ObjectMeta lives and that vector is
// unchanged. Null when no owner is marked as the controller, even if there are other owners.
const OwnerReference* ObjectMeta::controllerRef() const {
  for (const auto& o : ownerReferences)
    if (o.controller) return &o;
  return nullptr;
}

Result<std::vector<Pod>> decodePodList(const std::string& json) {
  return decodeList<Pod>(json, "pod list", podItem);
}
Result<std::vector<Job>> decodeJobList(const std::string& json) {
  return decodeList<Job>(json, "job list", job);
}
Result<std::vector<Event>> decodeEventList(const std::string& json) {
  return decodeList<Event>(json, "event list", event);
}
Result<std::vector<Node>> decodeNodeList(const std::string& json) {
  return decodeList<Node>(json, "node list", node);
}
Result<std::vector<Namespace>> decodeNamespaceList(const std::string& json) {
  return decodeList<Namespace>(json, "namespace list", namespaceObj);
}
// Holds one decoded pod at a time instead of a whole vector. The callback must not call this
// function again on the same thread, since both runs could share a parser.
Status decodePodEach(const std::string& json, const std::function<void(Pod&&)>& each) {
  return decodeEach<Pod>(json, "pod list", podItem, each);
}

Status decodePodMetricsEach(const std::string& json,
                            const std::function<void(PodMetrics&&)>& each) {
  return decodeEach<PodMetrics>(json, "pod metrics list", podMetrics, each);
}

Result<std::vector<PodMetrics>> decodePodMetricsList(const std::string& json) {
  return decodeList<PodMetrics>(json, "pod metrics list", podMetrics);
}
Result<std::vector<NodeMetrics>> decodeNodeMetricsList(const std::string& json) {
  return decodeList<NodeMetrics>(json, "node metrics list", nodeMetrics);
}

Result<std::vector<HorizontalPodAutoscaler>> decodeHorizontalPodAutoscalerList(
    const std::string& json) {
  return decodeList<HorizontalPodAutoscaler>(json, "autoscaler list", hpa);
}

// Only metadata is read, which is enough to follow owner references from a pod's ReplicaSet up to
// what controls it.
Result<ReplicaSet> decodeReplicaSet(const std::string& json) {
  return withDocument<ReplicaSet>(json, "replica set", [](od::value root) {
    if (!isObject(root)) throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
    ReplicaSet rs;
    eachField(root, [&](std::string_view k, od::value val) {
      if (k == "metadata") rs.meta = objectMeta(val);
    });
    return rs;
  });
}

// Follows node.fs and skips everything else, pods included. If either level is missing or not an
// object, the three byte counts keep their defaults and the call still succeeds.
Result<NodeSummary> decodeNodeSummary(const std::string& json) {
  return withDocument<NodeSummary>(json, "node summary", [](od::value root) {
    if (!isObject(root)) throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
    NodeSummary out;
    // A present member must be an integer; an absent or null one reads as 0.
    auto strictInt = [](od::value v, int64_t& into) {
      // Returning early keeps null lenient. Past this point 12.5 or "12" fails the whole summary,
      // where i64 would have given 12 or 0 and passed off a wrong disk figure as real.
      if (v.type() == od::json_type::null) return;
      into = v.get_int64().value();  // throws for anything else
    };
    eachField(root, [&](std::string_view k, od::value node) {
      if (k != "node") return;
      eachField(node, [&](std::string_view nk, od::value fs) {
        if (nk != "fs") return;
        eachField(fs, [&](std::string_view fk, od::value v) {
          if (fk == "availableBytes")
            strictInt(v, out.fs.availableBytes);
          else if (fk == "usedBytes")
            strictInt(v, out.fs.usedBytes);
          else if (fk == "capacityBytes")
            strictInt(v, out.fs.capacityBytes);
        });
      });
    });
    return out;
  });
}

// The only reader that asks for Detail::Object, so annotations and HTTP probes are available from
// here and not from lists or watches.
Result<Pod> decodePod(const std::string& json) {
  return withDocument<Pod>(json, "pod", [](od::value root) {
    if (!isObject(root)) throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
    return pod(root, Detail::Object);
  });
}

Result<Service> decodeService(const std::string& json) {
  return withDocument<Service>(json, "service", [](od::value root) {
    if (!isObject(root)) throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE);
    return service(root);
  });
}

Result<std::vector<Service>> decodeServiceList(const std::string& json) {
  return decodeList<Service>(json, "service list", service);
}

// Returns "" for everything that is not a Status with a message: invalid JSON, an HTML page,
// another kind of object. Callers can pass any body without checking it first.
std::string statusMessage(const std::string& json) {
  auto r = withDocument<std::string>(json, "status", [](od::value root) {
    std::string kind, message;
    eachField(root, [&](std::string_view k, od::value v) {
      if (k == "kind")
        kind = text(v);
      else if (k == "message")
        message = text(v);
    });
    // Decided after the loop because "message" may come before "kind".
    return kind == "Status" ? message : std::string();
  });
  return r.ok() ? *r : std::string();
}

// Prefers the server's own words and otherwise builds a line from the HTTP status. A 503 with an
// HTML body becomes "the server returned 503" followed by the standard phrase, if statusText has
// one for that code.
Error apiError(int httpStatus, std::string_view body) {
  std::string msg = statusMessage(std::string(body));
  if (msg.empty()) {
    msg = "the server returned " + std::to_string(httpStatus);
    const std::string phrase = http::statusText(httpStatus);
    if (!phrase.empty()) msg += " " + phrase;
  }
  // The status travels as the error's code, so callers can test for 404 or 401 without matching
  // the text.
  return Error(msg, httpStatus);
}

}  // namespace bf::kube
