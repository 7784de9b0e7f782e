// The incoming-call page: shows who calls from "ring://show", answers with
// ring_accept / ring_decline, closes on "ring://dismiss" and after 35 s.

import { mixOklab, parseColor } from './colors.js';

export const AUTO_CLOSE_MS = 35000;
const DEFAULT_COLOR = '#a855f7';
const MIX_WITH = parseColor('#1a1233');

const banner = document.getElementById('banner');
const avatar = document.getElementById('avatar');
const nameLine = document.getElementById('name');
const kindLine = document.getElementById('kind');
let inviteId = null;

const textOr = (value, fallback) => (value === undefined || value === null || value === '' ? fallback : String(value));

function show(payload) {
  const p = payload ?? {};
  if (p.inviteId !== undefined && p.inviteId !== null && p.inviteId !== '') inviteId = String(p.inviteId);
  nameLine.textContent = textOr(p.fromName, 'Unknown caller');
  const kind = textOr(p.kind, 'voice').toUpperCase();
  kindLine.textContent = kind;
  banner.textContent = `Incoming ${kind} Call`;
  const first = Array.from(textOr(p.fromName, '?').trim())[0];
  avatar.textContent = first === undefined ? '?' : first.toUpperCase();
  const colorText = textOr(p.fromAvatarColor, DEFAULT_COLOR);
  const color = parseColor(colorText);
  if (color !== null) {
    avatar.style.background = `linear-gradient(135deg, ${colorText}, ${mixOklab(color, MIX_WITH, 0.55)})`;
  }
}

async function start() {
  let host;
  try {
    host = await import('./host.js');
    await host.listen('ring://show', (event) => show(event.payload));
    await host.listen('ring://dismiss', () => {
      host.invoke('close_ring_window').catch(() => {});
    });
  } catch (error) {
    console.warn('[ring] host bridge unavailable', error);
    return;
  }
  const answer = (command, word) => () => {
    host.invoke(command, { payload: { inviteId } }).catch((error) => console.warn(`[ring] ${word} failed`, error));
  };
  document.getElementById('accept').addEventListener('click', answer('ring_accept', 'accept'));
  document.getElementById('decline').addEventListener('click', answer('ring_decline', 'decline'));
  setTimeout(() => {
    host.invoke('close_ring_window').catch(() => {});
  }, AUTO_CLOSE_MS);
}

start();
