#pragma once
// What earlier runs of the program left behind.

namespace tarn::flow {

// Removes what runs that no longer run left behind: the temporary folders of their connections
// (profile and management password) and the temporary file of an interrupted settings save.
// Both front ends call it as they start; a running instance's files are never touched.
void sweepLeftovers();

}  // namespace tarn::flow
