#pragma once
// How far an image operation has got. The range rule is the progress bar's:
// the minimum is 0 and a maximum below it is refused with the platform's range
// message naming TProgressBar. The window's progress bar and the CLI's terminal
// meter derive from this; tests use it as it is.

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;

  // Fails with "プロパティ TProgressBar の範囲を超えています" when max < 0.
  void SetMax(int max);
  // Clamped to 0..Max(), as the control does.
  void SetPosition(int position);
  [[nodiscard]] int Max() const { return max_; }
  [[nodiscard]] int Position() const { return position_; }

 protected:
  // Called after the maximum or the position changed.
  virtual void Changed() {}

 private:
  int max_ = 100;
  int position_ = 0;
};
