#pragma once
// The routes of this feature, joined into the route table by app/app.cpp.
#include <memory>

#include "core/route.h"

namespace bf::core {
class AuditLog;
}

namespace bf::assistant {

// Where each command the assistant runs is recorded (the -audit-log); null for none.
// Set once at start-up, before serving.
void setCommandAudit(std::shared_ptr<core::AuditLog> log);

core::RouteTable routes(core::Server& s);

}  // namespace bf::assistant
