import { describe, expect, it } from 'vitest';
import { applyStoredShortcuts } from '../../src/app/applyShortcuts.js';
import { backEnd } from '../support/shortcutBackEnd.js';

const M = 'Alt+M';
const P = 'Alt+P';
const E = 'Alt+E';

describe('putting a stored set in force', () => {
  it.each([
    ['nothing stored', {}, [], [], { toolbar: M, draw: P, erase: E }, 0],
    ['the defaults stored', { toolbar: M, draw: P, erase: E }, [], [], { toolbar: M, draw: P, erase: E }, 0],
    ['one free combination', { erase: 'Ctrl+F35' }, [], [['erase', E, 'Ctrl+F35']], { toolbar: M, draw: P, erase: 'Ctrl+F35' }, 0],
    // draw moved to Alt+Q first, then toolbar to the Alt+P it left.
    ['a chain', { toolbar: P, draw: 'Alt+Q' }, [], [['draw', P, 'Alt+Q'], ['toolbar', M, P]],
      { toolbar: P, draw: 'Alt+Q', erase: E }, 0],
    ['a chain through all three', { toolbar: P, draw: E, erase: 'Alt+Q' }, [],
      [['erase', E, 'Alt+Q'], ['draw', P, E], ['toolbar', M, P]], { toolbar: P, draw: E, erase: 'Alt+Q' }, 0],
    ['a rotation of the defaults', { toolbar: P, draw: E, erase: M }, [],
      [['toolbar', M, ''], ['erase', E, M], ['draw', P, E], ['toolbar', '', P]], { toolbar: P, draw: E, erase: M }, 0],
    ['a swap', { toolbar: E, erase: M }, [],
      [['toolbar', M, ''], ['erase', E, M], ['toolbar', '', E]], { toolbar: E, draw: P, erase: M }, 0],
    ['a combination another program holds', { draw: 'Alt+Q' }, ['Alt+Q'],
      [['draw', P, 'Alt+Q']], { toolbar: M, draw: P, erase: E }, 1],
    // The chain stops where its free end cannot move.
    ['a chain whose free end is held elsewhere', { toolbar: P, draw: 'Alt+Q' }, ['Alt+Q'],
      [['draw', P, 'Alt+Q']], { toolbar: M, draw: P, erase: E }, 2],
    ['another action\'s combination that it keeps', { toolbar: P }, [], [], { toolbar: M, draw: P, erase: E }, 1],
    ['one text given to two actions by hand', { draw: 'Alt+Q', erase: 'Alt+Q' }, [],
      [['draw', P, 'Alt+Q']], { toolbar: M, draw: 'Alt+Q', erase: E }, 1],
    // The cycle cannot close: the released action gets its combination back.
    ['a swap whose second move is refused', { toolbar: E, erase: M }, [`erase ${M}`],
      [['toolbar', M, ''], ['erase', E, M], ['toolbar', '', M]], { toolbar: M, draw: P, erase: E }, 2],
  ])('%s', async (_name, stored, elsewhere, calls, inForce, problems) => {
    const service = backEnd({ elsewhere });
    const result = await applyStoredShortcuts(stored, service.update);
    expect(service.calls).toEqual(calls);
    expect(result.inForce).toEqual(inForce);
    expect(result.problems).toHaveLength(problems);
    // The page's idea of what is in force is what the back end runs.
    expect(service.holds()).toEqual({
      toolbar: [result.inForce.toolbar],
      draw: [result.inForce.draw],
      erase: [result.inForce.erase],
    });
  });
});
