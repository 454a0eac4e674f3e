// Answers that come long after their call, as a file chooser's or a dialog's do when the user
// takes a while: each is awaited across a quiet spell in which the page posts nothing (WebKit
// keeps its own script context for replies only 10 s after the last use), then the same answer
// text goes out once more for a call made at once. The page writes the ids itself, so that the
// second answer is the first one's very text.
const internals = window.__ORISELLE_INTERNALS__;
const answers = [];
let wake = null;
internals.answer = (id, ok, payload) => {
  answers.push({ id, ok, payload });
  if (wake) wake();
};

function post(id, cmd, args = {}) {
  internals.post(JSON.stringify({ id, cmd, args }));
}

// The next answer, or null after `ms`.
function nextAnswer(ms) {
  return new Promise((resolve) => {
    const take = () => {
      wake = null;
      clearTimeout(timer);
      resolve(answers.shift());
    };
    const timer = setTimeout(() => {
      wake = null;
      resolve(null);
    }, ms);
    if (answers.length) take();
    else wake = take;
  });
}

const quiet = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const text = (a) => (a ? JSON.stringify([a.id, a.ok, a.payload]) : 'no answer');

async function main() {
  const params = new URLSearchParams(location.search);
  const rounds = Number(params.get('rounds') || 3);
  const quietMs = Number(params.get('quiet') || 25000);
  const seen = [];
  let ok = true;
  for (let round = 0; round < rounds; ++round) {
    const id = 9000 + round;
    const payload = `chosen /tmp/late answer ${round} ${'x'.repeat(40)}`;
    post(id, 'hold', {});
    await quiet(quietMs);
    post(id + 100, 'answer_held', { payload });
    const first = [await nextAnswer(60000), await nextAnswer(60000)].sort((a, b) => (a && b ? a.id - b.id : 0));
    post(id, 'same', { payload });
    const again = await nextAnswer(60000);
    const good = first[0] && first[0].id === id && first[0].ok && first[0].payload === payload &&
      first[1] && first[1].id === id + 100 && again && again.id === id && again.payload === payload;
    ok = ok && good;
    seen.push(`${text(first[0])} ${text(first[1])} ${text(again)}`);
  }
  post(1, 'report', { name: 'late-answers', ok, detail: seen.join(' | ') });
}

main().catch((error) => post(1, 'report', { name: 'late-answers', ok: false, detail: String(error) }));
