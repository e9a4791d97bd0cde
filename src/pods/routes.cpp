#include "pods/routes.h"

namespace bf::pods {

core::RouteTable routes(core::Server& s) {
  // Methods are checked inside where the grammar or the action is answered first.
  return {
      {"/api/pod/", {}, core::on(s, handlePod)},
      {"/api/namespace/", {}, core::on(s, handleNamespaceOps)},
      {"/api/shell", {}, core::on(s, handleShell)},
      {"/api/portforward", {"GET", "POST"}, core::on(s, handlePortForwardCollection)},
      {"/api/portforward/", {}, core::on(s, handlePortForwardItem)},
      {"/api/owner/", {}, core::on(s, handlePatchResources)},
  };
}

}  // namespace bf::pods
