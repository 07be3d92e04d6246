#pragma once

// Desktops start programs with a soft limit of 1024 descriptors, far below the slots a server
// offers; the hard limit is ours to take.
void raiseOpenFileLimit();
