// Row orders shared by the tables. Pure: no DOM.

export const collator = new Intl.Collator();

export function byNamespaceName(a, b) {
  return collator.compare(a.namespace, b.namespace) || collator.compare(a.name, b.name);
}

export function byName(a, b) {
  return collator.compare(a.name, b.name);
}

export function isSortedBy(rows, cmp) {
  for (let i = 1; i < rows.length; i++) if (cmp(rows[i - 1], rows[i]) > 0) return false;
  return true;
}
