// What a pod is part of and where it runs. Pure: no DOM.

// Completed and failed pods hold no capacity.
export function isActive(p) {
  return !!p && (p.status === 'Running' || p.status === 'Pending');
}

export function workloadName(p) {
  // A static pod (owned by its node) is a workload of its own.
  if (!p.ownerKind || !p.ownerName || p.ownerKind === 'Node') return p.name;
  if (p.ownerKind === 'ReplicaSet') {
    const i = p.ownerName.lastIndexOf('-');
    return i >= 0 ? p.ownerName.slice(0, i) : p.ownerName;
  }
  return p.ownerName;
}

export function isSystemNamespace(name) {
  return typeof name === 'string' && name.startsWith('kube-');
}

const INFRA_NAMESPACES = new Set([
  'monitoring', 'observability', 'logging', 'prometheus', 'grafana', 'cert-manager',
  'ingress-nginx', 'istio-system', 'linkerd', 'karpenter', 'amazon-cloudwatch',
  'aws-observability', 'external-dns', 'metrics-server', 'kubecost', 'velero', 'argocd', 'argo',
  'flux-system', 'gatekeeper-system', 'kyverno', 'calico-system', 'calico-apiserver',
  'tigera-operator', 'gpu-operator', 'opentelemetry', 'cattle-system', 'longhorn-system',
  'openebs',
]);

export function isInfraNamespace(name) {
  return isSystemNamespace(name) || INFRA_NAMESPACES.has(name);
}
