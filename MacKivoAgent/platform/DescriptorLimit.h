#pragma once

// The agent's limit on open descriptors. Every connection costs one, and the soft limit is often a
// mere 1,024, so the agent takes what the hard limit allows; the programs it starts get back the
// limit it started with (some tools misbehave with a huge one, and a person's build should see the
// limit of their own shell).
namespace MacKivo::DescriptorLimit {

// Raises this process's soft limit to the hard limit (at most 2^20, in case that is unlimited) and
// remembers the soft limit it had. Call once, early in main, before any thread starts.
void raise();

// In a child process, between fork and exec: puts the soft limit back to the one remembered by
// raise() (nothing when raise() did not change it). Async-signal-safe.
void restoreInChild();

} // namespace MacKivo::DescriptorLimit
