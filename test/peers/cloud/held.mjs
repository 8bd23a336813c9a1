// The requests the stand-in cloud holds unanswered until their caller gives up, counted so that
// a test can act once they have arrived.
//
//   held.begin(); req.on("close", held.end);   // in a handler that never answers
//   await whenHeld(4);                          // GET /test/held?n=4
let count = 0;
let waiters = [];

function wake() {
  const still = [];
  for (const w of waiters) {
    if (count >= w.n) w.resolve();
    else still.push(w);
  }
  waiters = still;
}

export const held = {
  begin() {
    count += 1;
    wake();
  },
  end() {
    count -= 1;
  },
};

// Resolves once at least n requests are held.
export function whenHeld(n) {
  return new Promise((resolve) => {
    waiters.push({ n, resolve });
    wake();
  });
}
