// Hash routes: the page works from any path under /main and survives a reload.

export const route = $state({ path: location.hash.slice(1) || '/' });

addEventListener('hashchange', () => {
  route.path = location.hash.slice(1) || '/';
});

export const href = (path: string) => `#${path}`;

/** Path segments after a prefix, decoded; null when the route differs. */
export function match(prefix: string): string[] | null {
  if (route.path !== prefix && !route.path.startsWith(prefix + '/')) return null;
  return route.path
    .slice(prefix.length)
    .split('/')
    .filter(Boolean)
    .map(decodeURIComponent);
}
