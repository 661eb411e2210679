// The program's version as the build sets it: the project line of the root
// CMakeLists.txt, which every place the program reports its version follows.
import { readFileSync } from 'node:fs';

const lists = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8');
const found = lists.match(/project\(mossgrove VERSION ([0-9A-Za-z.+-]+)/);
if (!found) throw new Error('no project version in CMakeLists.txt');
export const buildVersion = found[1];
