/*
 * Maps POST requests on the one path /api/gemini to handleGemini.
 */
#include "assistant/routes.h"

#include "assistant/gemini.h"

namespace bf::assistant {

core::RouteTable routes(core::Server& s) {
  return {
      {"/api/gemini", {"POST"}, core::on(s, handleGemini)},
  };
}

}  // namespace bf::assistant
