// Putting a stored set of shortcuts in force at start-up, when the back end
// holds the defaults. The back end refuses a combination that another of our
// actions still holds, so the moves are made one at a time, each only once
// its new combination is free: a chain (draw to Alt+Q, then toolbar to the
// Alt+P that draw left) is applied from its free end, and a cycle (a
// rotation of the defaults) is broken by releasing one action first (an
// empty new shortcut) and moving it last.
import { SHORTCUT_ACTIONS, defaultShortcuts } from './settingsFile.js';

const holderOf = (held, text) => SHORTCUT_ACTIONS.find((action) => held[action] === text);

// `stored`: the members to apply ({ action: text }, any subset).
// `update(action, oldShortcut, newShortcut)`: sends update_shortcut and
// resolves to null on success or to the refusal.
// Resolves to { inForce, problems }: the shortcut each action holds
// afterwards ('' for none) and one text per member that could not be applied.
export async function applyStoredShortcuts(stored, update) {
  const held = { ...defaultShortcuts };
  const problems = [];
  // The action released to break a cycle, and the combination it had.
  let released = null;

  const move = async (action, text) => {
    const refusal = await update(action, held[action], text);
    if (refusal === null) {
      held[action] = text;
      return true;
    }
    // A refused registration leaves the action on its old combination.
    problems.push(`${action} ${text}: ${refusal instanceof Error ? refusal.message : String(refusal)}`);
    return false;
  };

  // The first text wins when a hand edit gave two actions the same one.
  const pending = SHORTCUT_ACTIONS.filter((action, i) => {
    const text = stored[action];
    if (text === undefined || text === held[action]) return false;
    if (SHORTCUT_ACTIONS.slice(0, i).some((earlier) => stored[earlier] === text)) {
      problems.push(`${action} ${text}: also stored for another action`);
      return false;
    }
    return true;
  });
  const drop = (action) => pending.splice(pending.indexOf(action), 1);

  while (pending.length > 0) {
    const free = pending.find((action) => holderOf(held, stored[action]) === undefined);
    if (free !== undefined) {
      drop(free);
      await move(free, stored[free]);
      continue;
    }
    // Every combination still wanted is held. One held by an action that
    // will not move again can never be had.
    const stuck = pending.find((action) => !pending.includes(holderOf(held, stored[action])));
    if (stuck !== undefined) {
      drop(stuck);
      problems.push(`${stuck} ${stored[stuck]}: held by ${holderOf(held, stored[stuck])}`);
      continue;
    }
    // The rest form cycles: release one, so that the action wanting its
    // combination can move, and so on round to the released one.
    const first = pending[0];
    released = { action: first, text: held[first] };
    await update(first, held[first], '');
    held[first] = '';
  }

  // A released action that could not complete its cycle gets its old
  // combination back when that is still free.
  if (released !== null && held[released.action] === '' && holderOf(held, released.text) === undefined) {
    await move(released.action, released.text);
  }
  return { inForce: held, problems };
}
