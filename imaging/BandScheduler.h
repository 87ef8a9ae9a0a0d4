#pragma once
// Work on a picture cut into bands of rows, spread over several threads.
// Preparing a band must follow the bands in order, one at a time (it may carry
// state from one band to the next); filling a band depends on nothing but its
// preparation, so bands may be filled side by side. The scheduler knows bands,
// threads and progress; what a band holds is the job's business.

#include "platform/sysutils/Progress.h"

namespace imaging {

class BandJob {
 public:
  virtual ~BandJob() = default;
  // Called once, before any band, with the number of workers that will run;
  // they are numbered from 0.
  virtual void Start(int workers) = 0;
  // Rows [first, first + count): called for the bands in order, never two at
  // once, on the thread of the worker that fills the band next.
  virtual void Prepare(int worker, int first, int count) = 0;
  // Fills the band this worker prepared last. Called by different workers at
  // the same time.
  virtual void Fill(int worker, int first, int count) = 0;
};

// Runs job over the bands of bandRows rows of a picture height rows high, on
// at most `threads` workers: the calling thread is worker 0 and the only one
// to report progress (SetPosition(r) for every row r, in order, as the bands
// before it are done). A failure on any worker stops the others and is raised
// here once all have stopped. Should no further thread be had, the workers
// already running share the bands.
void RunBands(BandJob& job, int height, int bandRows, ProgressSink& progress, int threads);

}  // namespace imaging
