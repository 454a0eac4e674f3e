// A minimal page side of the bridge, enough for the shell's own tests.
const internals = window.__ORISELLE_INTERNALS__;
let nextId = 1;
const pending = new Map();
const handlers = new Map();

internals.answer = (id, ok, payload) => {
  const call = pending.get(id);
  if (!call) return;
  pending.delete(id);
  if (ok) call.resolve(payload);
  else call.reject(payload);
};
internals.event = (name, payload, target) => {
  for (const handler of handlers.get(name) || []) handler(payload, target);
};

export const label = internals.label;

export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    internals.post(JSON.stringify({ id, cmd, args }));
  });
}

export async function listen(event, target, handler) {
  const id = await invoke('event|listen', { event, target });
  const list = handlers.get(event) || [];
  list.push(handler);
  handlers.set(event, list);
  return id;
}

// Posts a message as written; `make(id)` gives its text. Resolves or rejects with the answer.
export function postRaw(make) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    internals.post(make(id));
  });
}

export function report(name, ok, detail) {
  return invoke('report', { name, ok: !!ok, detail: String(detail) });
}
