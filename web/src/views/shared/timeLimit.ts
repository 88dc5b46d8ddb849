// A promise that fails with `failure()` when `p` has not settled within `ms`; a later settle
// of `p` is ignored.
export function withTimeLimit<T>(p: Promise<T>, ms: number, failure: () => unknown): Promise<T> {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(failure()), ms);
    p.then(
      (v) => {
        clearTimeout(t);
        resolve(v);
      },
      (e) => {
        clearTimeout(t);
        reject(e);
      },
    );
  });
}
