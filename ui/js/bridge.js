// The only place that knows how the desktop shell carries a call: a WebKit script message
// handler that answers each message with {ok, value} or {ok: false, error}. Swapping the
// transport (another shell, a test endpoint) means changing these two functions only.

export function postCommand(cmd, args) {
  const handler = window.webkit?.messageHandlers?.tarnwick;
  if (!handler) return Promise.reject('the desktop shell is not available');
  return handler.postMessage({ cmd, args });
}

// The window interface of the shell (minimise, maximise, close request, drag, opening a
// path with the operating system), or null when the page runs without one.
export function windowInterface() {
  const handler = window.webkit?.messageHandlers?.tarnwickWindow;
  if (!handler) return null;
  const call = async (op, args) => unwrap(await handler.postMessage({ op, args: args ?? {} }));
  return {
    minimize: () => call('minimize'),
    isMaximized: () => call('is_maximized'),
    maximize: () => call('maximize'),
    unmaximize: () => call('unmaximize'),
    close: () => call('close'),
    startDrag: (x, y, button) => call('start_drag', { x, y, button }),
    openPath: (path) => call('open_path', { path }),
  };
}

export function unwrap(reply) {
  if (typeof reply === 'string') {
    try { reply = JSON.parse(reply); } catch { throw 'unreadable reply from the desktop shell'; }
  }
  if (reply && reply.ok === true) return reply.value === undefined ? null : reply.value;
  if (reply && reply.ok === false) throw String(reply.error);
  throw 'unreadable reply from the desktop shell';
}

// The shell's scoped command runner (only "ping" and "traceroute" are allowed). run() waits for
// the exit and answers {code, stdout, stderr}; spawn() streams: the shell answers {id} and then
// calls window.tarnwickShellEvent({id, kind, data}) with kind "stdout", "stderr", "error" or
// "close" (data: the exit code) for that id.
const processListeners = new Map();
// The shell starts the program before the page has read its id, so the first output (ping's
// first reply) can come before its listener: held, a bounded few, until spawn() takes them.
const earlyEvents = new Map();

window.tarnwickShellEvent = (event) => {
  const listener = processListeners.get(event?.id);
  if (!listener) {
    if (event?.id === undefined) return;
    if (!earlyEvents.has(event.id)) {
      if (earlyEvents.size >= 8) earlyEvents.delete(earlyEvents.keys().next().value);
      earlyEvents.set(event.id, []);
    }
    const held = earlyEvents.get(event.id);
    if (held.length < 256) held.push(event);
    return;
  }
  if (event.kind === 'close' || event.kind === 'error') processListeners.delete(event.id);
  listener(event);
};

export function processInterface() {
  const handler = window.webkit?.messageHandlers?.tarnwickWindow;
  if (!handler) return null;
  return {
    run: async (program, args) => unwrap(await handler.postMessage({ op: 'run', args: { program, args } })),
    spawn: async (program, args, onEvent) => {
      const { id } = unwrap(await handler.postMessage({ op: 'spawn', args: { program, args } }));
      processListeners.set(id, onEvent);
      const held = earlyEvents.get(id) ?? [];
      earlyEvents.delete(id);
      for (const event of held) window.tarnwickShellEvent(event);
      return id;
    },
  };
}
