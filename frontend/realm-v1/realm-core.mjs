// Earlier module form of the workspace core: thread paging and message shaping.
// Kept with the front end; no page loads it.

export const PAGE_LIMIT = 50;

export function messagesOf(page) {
  const list = page && Array.isArray(page.messages) ? page.messages : [];
  return list
    .filter((m) => m && typeof m === 'object')
    .map((m) => ({ id: String(m.id ?? ''), role: m.role === 'owner' ? 'owner' : 'norvi', text: String(m.text ?? '') }));
}

export function nextPageArgs(threadId, oldest) {
  return { threadId, before: oldest ?? null, limit: PAGE_LIMIT };
}
