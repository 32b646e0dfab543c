// Recovery drafts written by this process, as the shell's quit and page-load
// paths see them.
#pragma once

namespace recovery {
// Forgets (without deleting) the drafts this process wrote: a page load starts over.
void forget_written();
// Deletes the drafts this process wrote: the user quit normally.
void delete_written();
}  // namespace recovery
