// The device picker of the admin dialogs: a select of every enrolled device, by device id.
import { invoke } from './shell.js';
import { adminArgs, handleAdminError } from './admin.js';

// Fills select with the server's devices and selects selectedId when it is among them.
// Resolves once the select shows the devices or why there are none.
export async function fillDevicePicker(select, selectedId = null) {
  select.replaceChildren(new Option('Loading devices…', ''));
  let devices;
  try {
    devices = (await invoke('admin_list_devices', adminArgs())) || [];
  } catch (e) {
    handleAdminError(e);
    select.replaceChildren(new Option('Failed to load devices', ''));
    return;
  }
  if (devices.length === 0) {
    select.replaceChildren(new Option('No devices enrolled yet', ''));
    return;
  }
  select.replaceChildren(...devices.map((d) => new Option(`${d.device_name} (${d.tunnel_ip})`, d.id)));
  if (selectedId != null && devices.some((d) => d.id === selectedId)) select.value = selectedId;
}
