// window_latency: how long the GanderTest window's events wait while it
// captures, for bench/window_bench.sh.
//
// Usage: window_latency ADAPTER SECONDS [--profile] [--prefill ROWS]
// Builds the main window as GanderTest does (its settings file in a
// temporary directory), shows it, picks ADAPTER in its combo box and clicks
// "&Open". From then until SECONDS have passed or SIGINT/SIGTERM arrives it
// measures, on the UI thread:
//  - probe events: a thread posts a stamped event every 5 ms; the wait is
//    delivery time minus stamp;
//  - the lateness of a 10 ms timer: the gap between two timeouts minus 10 ms;
//  - input: every 20 ms the thread also posts a key press to the list view,
//    timed from post to the moment the view's event filter sees it.
// Then it clicks "&Close" and times that click.
// stderr: "window_latency: capturing on ADAPTER (pid P)" once capture runs,
// so a script that started it under a wrapper (xvfb-run) can signal it alone.
// stdout, one line: "events N max_ms X p99_ms Y median_ms Z
// timer_late_max_ms W rows R close_ms C input_events K input_max_ms I
// received V dropped D worst_at_s T maxrss_kb M" (R: rows the list holds
// after Close; V, D: the driver's counts; T: when the worst probe event was
// posted, in seconds after Open; M: the process's peak resident memory).
// --profile adds, on stderr, where the UI thread's time went: per receiver
// and event type, and each delivery of 30 ms or more. --prefill puts ROWS
// rows in the list before "&Open", so the waits show whether they grow with
// the list; R counts only the rows captured.
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/Application.h"
#include "app/Messages.h"
#include "app/Unit1.h"
#include "tools/StopSignals.h"

using namespace gander;

namespace {

using TClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds ProbeInterval{5};
constexpr int ProbesPerInput = 4;  // an input event every 20 ms
constexpr milliseconds TimerInterval{10};
// A key no widget of the window acts on, so the probe changes nothing.
constexpr int ProbeKey = Qt::Key_F35;

double Milliseconds(TClock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

// The process's peak resident memory: the list model's rows and what the
// view keeps per row.
long MaxResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Waits in milliseconds, with their summary.
struct TWaits {
  std::vector<double> FValues;

  double Percentile(double share) {
    if (FValues.empty()) {
      return 0;
    }
    std::sort(FValues.begin(), FValues.end());
    const auto rank = static_cast<size_t>(share * static_cast<double>(FValues.size()));
    return FValues[std::min(rank, FValues.size() - 1)];
  }
  double Max() const {
    return FValues.empty() ? 0 : *std::max_element(FValues.begin(), FValues.end());
  }
};

class TStampEvent : public QEvent {
 public:
  static QEvent::Type Kind() {
    static const auto kind = static_cast<QEvent::Type>(QEvent::registerEventType());
    return kind;
  }
  explicit TStampEvent(TClock::time_point posted) : QEvent(Kind()), FPosted(posted) {}
  TClock::time_point FPosted;
};

// Receives the probe events on the UI thread and records their waits.
class TProbeSink : public QObject {
 public:
  explicit TProbeSink(TClock::time_point start) : FStart(start) {}

  bool event(QEvent* event) override {
    if (event->type() != TStampEvent::Kind()) {
      return QObject::event(event);
    }
    const auto posted = static_cast<TStampEvent*>(event)->FPosted;
    const double wait = Milliseconds(TClock::now() - posted);
    if (FMeasuring) {
      if (wait > FWorst) {
        FWorst = wait;
        FWorstAt = std::chrono::duration<double>(posted - FStart).count();
      }
      FWaits.FValues.push_back(wait);
    }
    return true;
  }

  bool FMeasuring = true;
  TWaits FWaits;
  double FWorst = 0;
  double FWorstAt = 0;

 private:
  TClock::time_point FStart;
};

// Post times of the key presses in flight, oldest first: posted events to
// one receiver arrive in order.
class TInputStamps {
 public:
  void Push(TClock::time_point posted) {
    std::lock_guard lock(FMutex);
    FPosted.push_back(posted);
  }
  std::optional<TClock::time_point> Pop() {
    std::lock_guard lock(FMutex);
    if (FPosted.empty()) {
      return std::nullopt;
    }
    const auto posted = FPosted.front();
    FPosted.pop_front();
    return posted;
  }

 private:
  std::mutex FMutex;
  std::deque<TClock::time_point> FPosted;
};

// Sees the probe key presses before the list view does, records their
// waits and keeps them from the view.
class TInputSink : public QObject {
 public:
  explicit TInputSink(TInputStamps& stamps) : FStamps(stamps) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(event)->key() != ProbeKey) {
      return QObject::eventFilter(watched, event);
    }
    if (const auto posted = FStamps.Pop()) {
      FWaits.FValues.push_back(Milliseconds(TClock::now() - *posted));
    }
    return true;
  }

  TWaits FWaits;

 private:
  TInputStamps& FStamps;
};

// The thread that posts the probe events and key presses on a fixed
// schedule until stopped.
class TProber {
 public:
  TProber(QObject& sink, QWidget& view, TInputStamps& stamps)
      : FSink(sink), FView(view), FStamps(stamps), FKeyboard(QInputDevice::primaryKeyboard()) {}
  ~TProber() { Stop(); }
  TProber(const TProber&) = delete;
  TProber& operator=(const TProber&) = delete;

  void Start() {
    FThread = std::thread([this] { Run(); });
  }
  void Stop() {
    FStopped.store(true);
    if (FThread.joinable()) {
      FThread.join();
    }
  }

 private:
  void Run() {
    auto next = TClock::now();
    for (int probe = 0; !FStopped.load(); ++probe) {
      next += ProbeInterval;
      std::this_thread::sleep_until(next);
      const auto now = TClock::now();
      // postEvent takes the event over.
      QCoreApplication::postEvent(&FSink, std::make_unique<TStampEvent>(now).release());
      if (probe % ProbesPerInput == 0) {
        FStamps.Push(now);
        QCoreApplication::postEvent(
            &FView, std::make_unique<QKeyEvent>(QEvent::KeyPress, ProbeKey, Qt::NoModifier, 0, 0, 0,
                                                QString(), false, 1, FKeyboard)
                        .release());
      }
    }
  }

  QObject& FSink;
  QWidget& FView;
  TInputStamps& FStamps;
  // Looked up on the UI thread, so the thread only passes it on.
  const QInputDevice* FKeyboard;
  std::atomic<bool> FStopped{false};
  std::thread FThread;
};

// The 10 ms timer: its worst lateness, and the stop check.
class TTicker {
 public:
  TTicker(TClock::time_point deadline, const std::atomic<bool>& stopRequested,
          std::function<void()> onStop)
      : FDeadline(deadline), FStopRequested(stopRequested), FOnStop(std::move(onStop)) {
    FTimer.setTimerType(Qt::PreciseTimer);
    FTimer.setInterval(TimerInterval);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Tick(); });
  }

  void Start() {
    FLast = TClock::now();
    FTimer.start();
  }
  double LateMax() const { return FLateMax; }

 private:
  void Tick() {
    const auto now = TClock::now();
    FLateMax = std::max(FLateMax, Milliseconds(now - FLast - TimerInterval));
    FLast = now;
    if (FStopRequested.load() || now >= FDeadline) {
      FTimer.stop();
      FOnStop();
    }
  }

  QTimer FTimer;
  TClock::time_point FDeadline;
  TClock::time_point FLast;
  double FLateMax = 0;
  const std::atomic<bool>& FStopRequested;
  std::function<void()> FOnStop;
};

// With --profile: what the UI thread spends its time on, by receiver and
// event type, timed around each delivery; nested deliveries (a paint inside
// an update request) are counted apart from the ones the loop makes.
class TProfiledApplication : public QApplication {
 public:
  using QApplication::QApplication;

  void StartProfile() {
    FProfiling = true;
    FStart = TClock::now();
  }
  void StopProfile() { FProfiling = false; }

  bool notify(QObject* receiver, QEvent* event) override {
    if (!FProfiling) {
      return QApplication::notify(receiver, event);
    }
    const auto start = TClock::now();
    const int depth = FDepth++;
    const int type = event->type();
    const std::string key = std::to_string(depth) + " " + Describe(receiver) + " " +
                            std::to_string(type) + " " + TypeName(type);
    struct TLeave {
      int& FDepth;
      ~TLeave() { --FDepth; }
    } leave{FDepth};
    const bool result = QApplication::notify(receiver, event);
    const double took = Milliseconds(TClock::now() - start);
    TCost& cost = FCosts[key];
    ++cost.FCount;
    cost.FTotal += took;
    cost.FMax = std::max(cost.FMax, took);
    if (depth == 0 && took >= SlowMs && FSlow.size() < MaxSlow) {
      FSlow.push_back(std::to_string(Milliseconds(start - FStart) / 1000).substr(0, 6) + " s: " +
                      key.substr(2) + " took " + std::to_string(took).substr(0, 6) + " ms");
    }
    return result;
  }

  void Report() const {
    std::vector<std::pair<std::string, TCost>> costs(FCosts.begin(), FCosts.end());
    std::sort(costs.begin(), costs.end(),
              [](const auto& a, const auto& b) { return a.second.FTotal > b.second.FTotal; });
    std::fputs("profile: depth receiver type: count total_ms max_ms (by total, top 25)\n", stderr);
    for (size_t i = 0; i < std::min<size_t>(costs.size(), 25); ++i) {
      std::fprintf(stderr, "profile: %s: %zu %.1f %.2f\n", costs[i].first.c_str(),
                   costs[i].second.FCount, costs[i].second.FTotal, costs[i].second.FMax);
    }
    for (const std::string& slow : FSlow) {
      std::fprintf(stderr, "slow: %s\n", slow.c_str());
    }
  }

 private:
  struct TCost {
    size_t FCount = 0;
    double FTotal = 0;
    double FMax = 0;
  };
  static constexpr double SlowMs = 30;
  static constexpr size_t MaxSlow = 200;

  static std::string Describe(QObject* receiver) {
    std::string text = receiver->metaObject()->className();
    if (!receiver->objectName().isEmpty()) {
      text += "(" + receiver->objectName().toStdString() + ")";
    }
    if (const auto* timer = qobject_cast<QTimer*>(receiver)) {
      text += "(" + std::to_string(timer->interval()) + "ms)";
    }
    return text;
  }
  static std::string TypeName(int type) {
    switch (type) {
      case QEvent::Timer:
        return "Timer";
      case QEvent::MetaCall:
        return "MetaCall";
      case QEvent::UpdateRequest:
        return "UpdateRequest";
      case QEvent::Paint:
        return "Paint";
      case QEvent::LayoutRequest:
        return "LayoutRequest";
      case QEvent::KeyPress:
        return "KeyPress";
      default:
        return "";
    }
  }

  bool FProfiling = false;
  int FDepth = 0;
  TClock::time_point FStart;
  std::map<std::string, TCost> FCosts;
  std::vector<std::string> FSlow;
};

struct TOptions {
  QString FAdapter;
  double FSeconds = 0;
  bool FProfile = false;
  size_t FPrefillRows = 0;
};

bool ParseOptions(int argc, char** argv, TOptions& options) {
  if (argc < 3) {
    return false;
  }
  options.FAdapter = QString::fromLocal8Bit(argv[1]);
  char* end = nullptr;
  options.FSeconds = std::strtod(argv[2], &end);
  if (*end != '\0' || !(options.FSeconds > 0 && options.FSeconds < 86400)) {
    return false;
  }
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--profile") {
      options.FProfile = true;
    } else if (option == "--prefill" && i + 1 < argc) {
      const unsigned long long rows = std::strtoull(argv[++i], &end, 10);
      if (*end != '\0' || rows > 100'000'000) {
        return false;
      }
      options.FPrefillRows = rows;
    } else {
      return false;
    }
  }
  return true;
}

// Rows as a long capture would have left them, announced to the view.
void Prefill(TFrameListModel& rows, size_t count) {
  uint8_t header[14] = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0x08, 0x00};
  for (size_t i = 0; i < count; ++i) {
    header[5] = static_cast<uint8_t>(i);
    rows.Append(header);
  }
  rows.Flush();
}

// Shows the window, opens capture on the adapter, measures until stopped,
// closes capture and prints the line. Returns the exit status.
int Measure(const TOptions& options, const std::atomic<bool>& stopRequested,
            TProfiledApplication& application) {
  TEventLoopHandOff handOff;
  SetShowMessage([](const QString& text) {
    std::fprintf(stderr, "window_latency: message: %s\n", qPrintable(text));
  });
  QTemporaryDir settingsDir;
  if (!settingsDir.isValid()) {
    std::fputs("window_latency: cannot make a temporary directory\n", stderr);
    return 1;
  }
  std::unique_ptr<TMainForm> form;
  try {
    form = std::make_unique<TMainForm>(settingsDir.filePath(QStringLiteral("GanderTest.ini")));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "window_latency: the window failed: %s\n", error.what());
    return 1;
  }
  form->show();
  if (!QTest::qWaitForWindowExposed(form.get())) {
    std::fputs("window_latency: the window was never shown\n", stderr);
    return 1;
  }
  auto* adapters = form->findChild<QComboBox*>(QStringLiteral("cbxAdapter"));
  auto* open = form->findChild<QPushButton*>(QStringLiteral("btnOpen"));
  auto* close = form->findChild<QPushButton*>(QStringLiteral("btnClose"));
  auto* view = form->findChild<QAbstractScrollArea*>(QStringLiteral("ListView1"));
  const int adapter = adapters->findText(options.FAdapter);
  if (adapter < 0) {
    std::fprintf(stderr, "window_latency: no adapter %s\n", qPrintable(options.FAdapter));
    return 1;
  }
  adapters->setCurrentIndex(adapter);
  Prefill(form->Rows(), options.FPrefillRows);
  QCoreApplication::processEvents();
  QTest::mouseClick(open, Qt::LeftButton);
  if (!form->Gander1().Active()) {
    std::fprintf(stderr, "window_latency: cannot capture on %s: %s\n", qPrintable(options.FAdapter),
                 form->Gander1().LastError().c_str());
    return 1;
  }
  std::fprintf(stderr, "window_latency: capturing on %s (pid %d)\n", qPrintable(options.FAdapter),
               static_cast<int>(getpid()));
  std::fflush(stderr);

  const auto start = TClock::now();
  TProbeSink probeSink(start);
  TInputStamps inputStamps;
  TInputSink inputSink(inputStamps);
  view->installEventFilter(&inputSink);
  TProber prober(probeSink, *view, inputStamps);
  double closeMs = 0;
  TTicker ticker(start + std::chrono::duration_cast<TClock::duration>(
                             std::chrono::duration<double>(options.FSeconds)),
                 stopRequested, [&] {
                   prober.Stop();
                   application.StopProfile();
                   // Those still queued waited as long as they did, too.
                   QCoreApplication::sendPostedEvents(&probeSink, TStampEvent::Kind());
                   QCoreApplication::sendPostedEvents(view, QEvent::KeyPress);
                   probeSink.FMeasuring = false;
                   const auto closeStart = TClock::now();
                   close->click();
                   closeMs = Milliseconds(TClock::now() - closeStart);
                   QCoreApplication::quit();
                 });
  if (options.FProfile) {
    application.StartProfile();
  }
  prober.Start();
  ticker.Start();
  QApplication::exec();
  application.StopProfile();
  view->removeEventFilter(&inputSink);

  const TCaptureStatistics counts = form->Gander1().Statistics();
  TWaits& waits = probeSink.FWaits;
  const double max = waits.Max();
  std::printf(
      "events %zu max_ms %.2f p99_ms %.2f median_ms %.2f timer_late_max_ms %.2f rows %zu "
      "close_ms %.2f input_events %zu input_max_ms %.2f received %" PRIu64 " dropped %" PRIu64
      " worst_at_s %.2f "
      "maxrss_kb %ld\n",
      waits.FValues.size(), max, waits.Percentile(0.99), waits.Percentile(0.5), ticker.LateMax(),
      form->Rows().StoredRows() - options.FPrefillRows, closeMs, inputSink.FWaits.FValues.size(),
      inputSink.FWaits.Max(), counts.Received, counts.Dropped, probeSink.FWorstAt, MaxResidentKb());
  if (options.FProfile) {
    application.Report();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs("usage: window_latency ADAPTER SECONDS [--profile] [--prefill ROWS]\n", stderr);
    return 2;
  }
  std::atomic<bool> stopRequested{false};
  // Before Qt starts a thread, so that every thread inherits the signal block.
  TStopSignals stopSignals([&stopRequested](int) { stopRequested.store(true); });
  TProfiledApplication application(argc, argv);
  return Measure(options, stopRequested, application);
}
