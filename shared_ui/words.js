// How counts read: "1 file", "2 files".

export function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many || one + 's'}`;
}
