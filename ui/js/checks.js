// Checks of addresses and networks typed into the admin dialogs, made before anything is sent:
// a value that can never be valid ("300.1.1.1", "192.168.1.0/33") is refused here with the
// field marked and a plain message. Everything else is the server's to judge.

const IPV4_PART = /^(?:0|[1-9]\d{0,2})$/;

export function isIpv4(text) {
  const parts = text.split('.');
  return parts.length === 4 && parts.every((p) => IPV4_PART.test(p) && Number(p) <= 255);
}

// The URL parser knows IPv6 literals exactly (compressed forms, embedded IPv4, no zones).
export function isIpv6(text) {
  if (!text.includes(':') || /[[\]/%]/.test(text)) return false;
  try {
    return new URL(`http://[${text}]/`).hostname.length > 2;
  } catch {
    return false;
  }
}

// Null when `text` is an IPv4 or IPv6 address, else why not.
export function ipProblem(text) {
  if (isIpv4(text) || isIpv6(text)) return null;
  if (/^[\d.]+$/.test(text)) return `'${text}' is not an IP address - four numbers from 0 to 255, e.g. 192.168.0.10`;
  return `'${text}' is not an IP address - e.g. 192.168.0.10 or fd00::10`;
}

// Null when `text` is an address with a prefix length that fits it, else why not.
export function networkProblem(text) {
  const slash = text.indexOf('/');
  if (slash < 0) return `'${text}' has no prefix length - write the network as e.g. 192.168.1.0/24`;
  const address = text.slice(0, slash);
  const prefix = text.slice(slash + 1);
  const v4 = isIpv4(address);
  if (!v4 && !isIpv6(address)) {
    return `'${text}' is not a network - '${address}' is not an IP address (e.g. 192.168.1.0/24)`;
  }
  const max = v4 ? 32 : 128;
  if (!/^\d{1,3}$/.test(prefix) || Number(prefix) > max) {
    return `'${text}' is not a network - an ${v4 ? 'IPv4' : 'IPv6'} prefix length is 0 to ${max}`;
  }
  return null;
}

// Null when `text` is an IPv4 network written a.b.c.d/n with no address bit set past the first
// n, else why not: a rule with any other text would match no address at all.
export function ipv4NetworkProblem(text) {
  const problem = networkProblem(text);
  if (problem) return problem;
  const [address, prefix] = text.split('/');
  if (!isIpv4(address)) return `'${text}' is not an IPv4 network - e.g. 203.0.113.0/24`;
  const n = Number(prefix);
  const value = address.split('.').reduce((sum, part) => sum * 256 + Number(part), 0);
  const size = 2 ** (32 - n);
  if (value % size !== 0) {
    const base = value - (value % size);
    const network = [24, 16, 8, 0].map((shift) => Math.floor(base / 2 ** shift) % 256).join('.');
    return `'${text}' has address bits set past its prefix length - the network is ${network}/${n}`;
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

// An address or a host name: what looks like an address must be one.
export function hostProblem(text) {
  if (text.includes('/')) return `'${text}' is an address or a host name, not a network`;
  if (text.includes(':') || /^[\d.]+$/.test(text)) return ipProblem(text);
  return null;
}

// A resource is an address, a network or a name: what looks like an address or a network
// must be one; names are left to the server.
export function addressOrNameProblem(text) {
  if (text.includes('/')) return networkProblem(text);
  if (text.includes(':') || /^[\d.]+$/.test(text)) return ipProblem(text);
  return null;
}

// Marks `input` as refused with `message` in the dialog's status line and puts the cursor
// there; the mark goes as soon as the field is changed.
export function refuseField(input, status, message) {
  input.classList.add('invalid');
  input.setAttribute('aria-invalid', 'true');
  status.textContent = message;
  input.addEventListener('input', () => unmarkField(input), { once: true });
  input.focus();
}

export function unmarkField(input) {
  input.classList.remove('invalid');
  input.removeAttribute('aria-invalid');
}

// Runs the checks in order ([input, problem or null]); refuses the first failing field and
// answers false, or clears every mark and answers true.
export function checkFields(status, checks) {
  for (const [input] of checks) unmarkField(input);
  for (const [input, problem] of checks) {
    if (problem) {
      refuseField(input, status, problem);
      return false;
    }
  }
  return true;
}
