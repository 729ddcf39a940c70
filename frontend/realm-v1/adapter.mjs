// Earlier module form of the page adapter. Kept with the front end; no page loads it.
import { nextPageArgs, messagesOf } from './realm-core.mjs';

export function createAdapter(win) {
  const bridge = win && win.__WEVRA__ && win.__WEVRA__.core;
  const invoke = (cmd, args) =>
    bridge && typeof bridge.invoke === 'function'
      ? Promise.resolve(bridge.invoke(cmd, args || {}))
      : Promise.reject('Native bridge unavailable.');
  return {
    appState: () => invoke('app_state'),
    threadPage: (threadId, oldest) => invoke('thread_page', nextPageArgs(threadId, oldest)).then(messagesOf),
  };
}
