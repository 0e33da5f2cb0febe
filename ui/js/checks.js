// The checks of what the dialogs save, one per kind of field (address, network, host name,
// domain, port, port range, version), made before anything is sent: a value that can never
// be valid is refused here with the field marked and a plain message. What only the server
// can know (whether a name exists, whether an address lies inside a resource) is its to judge.

// Values a short message quotes whole; a longer one is cut with an ellipsis, so that a pasted
// page of text does not fill a dialog's status line or the banner.
const NAME_SHOWN = 48;

export function shortName(name) {
  const chars = [...String(name)];
  return chars.length > NAME_SHOWN ? chars.slice(0, NAME_SHOWN - 1).join('') + '…' : chars.join('');
}

// A value as a refusal quotes it.
const quoted = (text) => `'${shortName(text)}'`;

const IPV4_PART = /^(?:0|[1-9]\d{0,2})$/;
const HEX_GROUP = /^[0-9a-f]{1,4}$/i;

export function isIpv4(text) {
  const parts = text.split('.');
  return parts.length === 4 && parts.every((p) => IPV4_PART.test(p) && Number(p) <= 255);
}

function ipv4Value(text) {
  return text.split('.').reduce((sum, part) => sum * 256 + Number(part), 0);
}

// The eight 16-bit groups of an IPv6 literal (compressed forms and a trailing dotted IPv4
// part allowed, no zone), or null.
function ipv6Groups(text) {
  if (!text.includes(':') || /[^0-9a-f:.]/i.test(text)) return null;
  let hex = text;
  if (text.includes('.')) {
    const cut = text.lastIndexOf(':');
    const v4 = text.slice(cut + 1);
    if (!isIpv4(v4)) return null;
    const value = ipv4Value(v4);
    hex = text.slice(0, cut + 1) + Math.floor(value / 65536).toString(16) + ':' + (value % 65536).toString(16);
  }
  const halves = hex.split('::');
  if (halves.length > 2) return null;
  const split = (part) => (part === '' ? [] : part.split(':'));
  const head = split(halves[0]);
  const tail = halves.length === 2 ? split(halves[1]) : [];
  if (![...head, ...tail].every((g) => HEX_GROUP.test(g))) return null;
  if (halves.length === 1) return head.length === 8 ? head.map((g) => parseInt(g, 16)) : null;
  if (head.length + tail.length > 7) return null;
  const zeros = new Array(8 - head.length - tail.length).fill('0');
  return [...head, ...zeros, ...tail].map((g) => parseInt(g, 16));
}

export function isIpv6(text) {
  return ipv6Groups(text) !== null;
}

function ipv6Text(groups) {
  // The longest run of two or more zero groups is written "::".
  let best = [-1, 0];
  for (let i = 0; i < 8;) {
    let j = i;
    while (j < 8 && groups[j] === 0) j += 1;
    if (j - i > best[1] && j - i >= 2) best = [i, j - i];
    i = j === i ? i + 1 : j;
  }
  const hex = groups.map((g) => g.toString(16));
  if (best[0] < 0) return hex.join(':');
  return hex.slice(0, best[0]).join(':') + '::' + hex.slice(best[0] + best[1]).join(':');
}

// Null when `text` is an IPv4 or IPv6 address, else why not.
export function ipProblem(text) {
  if (isIpv4(text) || isIpv6(text)) return null;
  if (/^[\d.]+$/.test(text)) return `${quoted(text)} is not an IP address - four numbers from 0 to 255, e.g. 192.168.0.10`;
  return `${quoted(text)} is not an IP address - e.g. 192.168.0.10 or fd00::10`;
}

// Null when `text` is an IPv4 address, else why not: for the fields whose users (the mesh
// resolver, the health checks) only ever read IPv4.
export function ipv4Problem(text) {
  if (isIpv4(text)) return null;
  if (isIpv6(text)) return `${quoted(text)} is an IPv6 address - this takes IPv4, e.g. 192.168.0.10`;
  return `${quoted(text)} is not an IP address - four numbers from 0 to 255, e.g. 192.168.0.10`;
}

// Null when `text` is a network: an address, "/" and a prefix length that fits it, with no
// address bit set past the prefix (a route or rule for 10.0.0.5/24 means 10.0.0.0/24, and
// saying so beats saving one text and applying another). `ipv4Only` refuses IPv6 networks.
export function networkProblem(text, { ipv4Only = false } = {}) {
  const slash = text.indexOf('/');
  if (slash < 0) return `${quoted(text)} has no prefix length - write the network as e.g. 192.168.1.0/24`;
  const address = text.slice(0, slash);
  const prefix = text.slice(slash + 1);
  const v4 = isIpv4(address);
  const groups = v4 ? null : ipv6Groups(address);
  if (!v4 && !groups) return `${quoted(text)} is not a network - ${quoted(address)} is not an IP address (e.g. 192.168.1.0/24)`;
  const max = v4 ? 32 : 128;
  if (!/^\d{1,3}$/.test(prefix) || Number(prefix) > max) {
    return `${quoted(text)} is not a network - an ${v4 ? 'IPv4' : 'IPv6'} prefix length is 0 to ${max}`;
  }
  if (ipv4Only && !v4) return `${quoted(text)} is not an IPv4 network - e.g. 203.0.113.0/24`;
  const n = Number(prefix);
  let network;
  if (v4) {
    const value = ipv4Value(address);
    const size = 2 ** (32 - n);
    if (value % size === 0) return null;
    const base = value - (value % size);
    network = [24, 16, 8, 0].map((shift) => Math.floor(base / 2 ** shift) % 256).join('.');
  } else {
    const masked = groups.map((g, i) => {
      const bits = Math.min(16, Math.max(0, n - 16 * i));
      return g & (0xffff ^ (0xffff >> bits));
    });
    if (masked.every((g, i) => g === groups[i])) return null;
    network = ipv6Text(masked);
  }
  return `${quoted(text)} has address bits set past its prefix length - the network is ${network}/${n}`;
}

export function ipv4NetworkProblem(text) {
  return networkProblem(text, { ipv4Only: true });
}

// A single address or a network.
export function addressOrNetworkProblem(text) {
  return text.includes('/') ? networkProblem(text) : ipProblem(text);
}

// Text that reads as an address rather than a name.
function looksLikeAddress(text) {
  return text.includes(':') || /^[\d.]+$/.test(text);
}

// Null when `text` is a host name by RFC 1123 (dot-separated parts of letters, digits and
// inner hyphens, 63 characters each, 253 in all; one final dot allowed), else why not.
// `noun` and `example` word the message for the field's kind.
export function hostNameProblem(text, noun = 'host name', example = 'edge.example.net') {
  const name = text.endsWith('.') ? text.slice(0, -1) : text;
  const not = `${quoted(text)} is not a ${noun}`;
  if (looksLikeAddress(name)) return `${quoted(text)} is an address, not a ${noun}`;
  if (/[^A-Za-z0-9.-]/.test(name)) return `${not} - only letters, digits, hyphens and dots, e.g. ${example}`;
  if (name.length > 253) return `${not} - it is longer than 253 characters`;
  const labels = name.split('.');
  if (labels.some((label) => label === '')) return `${not} - it has an empty part between dots`;
  if (labels.some((label) => label.length > 63)) return `${not} - a part between dots is at most 63 characters`;
  if (labels.some((label) => label.startsWith('-') || label.endsWith('-'))) {
    return `${not} - a part between dots may not start or end with a hyphen`;
  }
  return null;
}

export function domainProblem(text) {
  return hostNameProblem(text, 'domain', 'corp.internal');
}

// An address or a host name: what looks like an address must be one.
export function hostProblem(text) {
  if (text.includes('/')) return `${quoted(text)} is an address or a host name, not a network`;
  if (looksLikeAddress(text)) return ipProblem(text);
  return hostNameProblem(text);
}

// A resource is an address, a network or a name.
export function addressOrNameProblem(text) {
  if (text.includes('/')) return networkProblem(text);
  if (looksLikeAddress(text)) return ipProblem(text);
  return hostNameProblem(text, 'name', 'nas.home.lan');
}

// The first problem of a list field's entries, or null.
export function listProblem(items, check) {
  for (const item of items) {
    const problem = check(item);
    if (problem) return problem;
  }
  return null;
}

// Null when `text` is a port, a whole number from 1 to 65535, else why not; `what` names the
// field in the message.
export function portProblem(text, what = 'port') {
  const t = String(text).trim();
  if (t === '') return `${what} is required`;
  if (!/^\d{1,5}$/.test(t) || Number(t) < 1 || Number(t) > 65535) return `${what} must be 1-65535`;
  return null;
}

// A port or a range from low to high: `first` and `last` (blank for a single port). Null
// when it is one or when both are blank, else why not.
export function portRangeProblem(first, last) {
  const s = String(first).trim();
  const e = String(last).trim() || s;
  if (s === '' && e === '') return null;
  const bad = 'enter each port, or a range from low to high (1-65535)';
  if (portProblem(s) || portProblem(e)) return bad;
  return Number(s) <= Number(e) ? null : bad;
}

// A dotted version such as 0.18.0 or 10.0.19045.
export function versionProblem(text) {
  if (/^\d{1,9}(?:\.\d{1,9}){0,3}$/.test(text)) return null;
  return `${quoted(text)} is not a version - numbers separated by dots, e.g. 0.18.0`;
}

// The message when a required field is empty, else null.
export function requiredProblem(value, message) {
  return String(value ?? '').trim() === '' ? message : null;
}

// Field marks. A field is one input, or a list of inputs that answer one check together (a
// destination given either as a group or as a Resource): all are marked, the first takes the
// cursor, and a change of any of them takes the marks and the message away.

const pendingUnmark = new WeakMap();

// A text field changes with each keystroke; its "change" also fires when the cursor merely
// leaves it, as the refusal itself may make it do. Pickers and boxes change on "change".
function changeEvent(input) {
  const picked = input instanceof HTMLSelectElement || input.type === 'checkbox' || input.type === 'radio';
  return picked ? 'change' : 'input';
}

function fieldList(field) {
  return Array.isArray(field) ? field : [field];
}

// A refusal reads as a failure: the dialog's style sheet sets a status line with this class in
// red on a line of its own above the buttons, where a long message wraps inside the dialog.
function showRefusal(status, message) {
  status.textContent = message;
  status.classList.add('status-error');
}

// The refusal goes with its message, while the line still shows it: a text written there since
// (a save under way, a failure) stays as it is.
function withdrawRefusal(status, message) {
  if (status.textContent !== message) return;
  status.textContent = '';
  status.classList.remove('status-error');
}

// Marks the field as refused with `message` in the dialog's status line and puts the cursor
// there; the marks and the message go as soon as the field is changed.
export function refuseField(field, status, message) {
  const inputs = fieldList(field);
  for (const input of inputs) unmarkField(input);
  const changed = () => {
    for (const input of inputs) unmarkField(input);
    withdrawRefusal(status, message);
  };
  for (const input of inputs) {
    input.classList.add('invalid');
    input.setAttribute('aria-invalid', 'true');
    input.addEventListener(changeEvent(input), changed);
    pendingUnmark.set(input, changed);
  }
  showRefusal(status, message);
  showRefused(inputs[0]);
}

// The refused field takes the cursor and comes into view with its label, in a dialog taller
// than the window too (the status line stays in sight at the dialog's foot).
function showRefused(input) {
  input.focus({ preventScroll: true });
  const label = input.id ? document.querySelector(`label[for="${input.id}"]`) : null;
  label?.scrollIntoView({ block: 'nearest' });
  input.scrollIntoView({ block: 'nearest' });
}

export function unmarkField(input) {
  input.classList.remove('invalid');
  input.removeAttribute('aria-invalid');
  const changed = pendingUnmark.get(input);
  if (changed) {
    pendingUnmark.delete(input);
    input.removeEventListener(changeEvent(input), changed);
  }
}

// A problem shown while the field is typed in, without moving the cursor: the field is
// marked and the status line says why while `problem` is set; both clear once it is null.
const liveMessages = new WeakMap();

export function showFieldProblem(input, status, problem) {
  const shown = liveMessages.get(input);
  if (problem) {
    input.classList.add('invalid');
    input.setAttribute('aria-invalid', 'true');
    showRefusal(status, problem);
    liveMessages.set(input, problem);
  } else {
    unmarkField(input);
    if (shown) withdrawRefusal(status, shown);
    liveMessages.delete(input);
  }
}

// Takes every mark inside `root` away (a dialog that opens again starts clean).
export function unmarkWithin(root) {
  for (const input of root.querySelectorAll('.invalid, [aria-invalid]')) unmarkField(input);
}

// Runs the checks in order ([field, problem or null]); refuses the first failing field and
// answers false, or clears every mark and answers true.
export function checkFields(status, checks) {
  for (const [field] of checks) for (const input of fieldList(field)) unmarkField(input);
  // What the line says next (a save under way) is no refusal.
  status.classList.remove('status-error');
  for (const [field, problem] of checks) {
    if (problem) {
      refuseField(field, status, problem);
      return false;
    }
  }
  return true;
}

// Fields with a length limit (maxlength) say so once it is reached, in their status line (the
// dialog's, or the one `data-limit-status` names), so that a long paste cut to fit is never
// cut without a word. The message goes again when the text is shorter than the limit.
const limitMessages = new WeakMap();

function limitStatus(input) {
  if (input.dataset.limitStatus) return document.getElementById(input.dataset.limitStatus);
  return input.closest('.modal')?.querySelector('.modal-actions .status-text') ?? null;
}

export function wireLengthLimits(root = document) {
  for (const input of root.querySelectorAll('input[maxlength]')) {
    let cut = false;
    input.addEventListener('beforeinput', (event) => {
      const max = input.maxLength;
      const typed = event.data ?? event.dataTransfer?.getData('text/plain') ?? '';
      const selected = (input.selectionEnd ?? 0) - (input.selectionStart ?? 0);
      cut = max >= 0 && input.value.length - selected + typed.length > max;
    });
    input.addEventListener('input', () => {
      const status = limitStatus(input);
      if (!status) return;
      const max = input.maxLength;
      const shown = limitMessages.get(input);
      if (input.value.length >= max) {
        const message = cut
          ? `at most ${max} characters - what you pasted was cut to fit`
          : `at most ${max} characters`;
        status.textContent = message;
        limitMessages.set(input, message);
      } else if (shown) {
        if (status.textContent === shown) status.textContent = '';
        limitMessages.delete(input);
      }
      cut = false;
    });
  }
}
