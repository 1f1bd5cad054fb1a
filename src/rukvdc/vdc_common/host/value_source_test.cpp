/*
 * Checks how ValueSource keeps and calls its listener entries: one entry per registration, called
 * ordered by subscriber address and then by insertion, removed per subscriber all at once, and
 * skipped when removed during a notification. The removal event at destruction reaches every entry
 * while an Application runs and nobody afterwards. TestValueSource gives fixed answers, so a
 * recorder can log each call as tag, event number and source name. RunningApplication sets up a
 * MainLoop and Application of its own so that Application::isRunning holds for its scope.
 */
#include "rukvdc/vdc_common/host/value_source.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rukutils/application.hpp"

namespace ruk {
namespace {

class TestValueSource final : public ValueSource
{
public:
  // Public here, so tests and std::unique_ptr can destroy the source through its own type; the
  // base destructor is protected and not virtual.
  ~TestValueSource() = default;
  std::string getSourceName() override { return "probe"; }
  double getSourceValue() override { return 21.5; }
  MicroSeconds getSourceLastUpdate() override { return 1234; }
  int getSourceOpLevel() override { return 100; }
};

using Calls = std::vector<std::string>;

// Each call appends "tag:event:name", for example "a:0:probe"; calls is captured by reference and
// must outlive the source's notifications.
ValueListenerCallback recorder(Calls& calls, const std::string& tag)
{
  return [&calls, tag](ValueSource& source, ValueListenerEvent event) {
    // on removal the deriving class is already destroyed: its operations must not be called
    std::string name = event == valueEventRemoved ? "gone" : source.getSourceName();
    calls.push_back(tag + ":" + std::to_string(event) + ":" + name);
  };
}

/// Makes Application::isRunning true for its lifetime, on a loop of its own.
class RunningApplication
{
public:
  // The loop is started so that Application::isRunning reports true; the destructor terminates and
  // finishes it, after which isRunning is false again.
  RunningApplication() : loop(new MainLoop), app(new Application(*loop)) { loop->startRun(true); }
  ~RunningApplication()
  {
    loop->terminate(0);
    loop->finishRun();
  }

private:
  boost::intrusive_ptr<MainLoop> loop;
  ApplicationPtr app;
};

TEST(ValueSource, SubscriberRegisteredTwiceIsCalledTwiceAndRemovedAtOnce)
{
  TestValueSource source;
  Calls calls;
  // The address of a local char serves as the subscriber identity; it is never dereferenced.
  char subscriber;
  source.addSourceListener(recorder(calls, "a"), &subscriber);
  source.addSourceListener(recorder(calls, "b"), &subscriber);
  source.notifyListeners(valueEventSame);
  EXPECT_EQ((Calls{"a:0:probe", "b:0:probe"}), calls);
  source.removeSourceListener(&subscriber);
  calls.clear();
  source.notifyListeners(valueEventInvalidated);
  EXPECT_TRUE(calls.empty());
}

TEST(ValueSource, CallsSubscribersByAddressEachInTheOrderAdded)
{
  TestValueSource source;
  Calls calls;
  char subscribers[2];
  // subscribers[0] has the lower address, so "low" is called first although it was added second;
  // high1 comes before high2 in the order they were added.
  source.addSourceListener(recorder(calls, "high1"), &subscribers[1]);
  source.addSourceListener(recorder(calls, "low"), &subscribers[0]);
  source.addSourceListener(recorder(calls, "high2"), &subscribers[1]);
  source.notifyListeners(valueEventInvalidated);
  EXPECT_EQ((Calls{"low:1:probe", "high1:1:probe", "high2:1:probe"}), calls);
}

TEST(ValueSource, ListenerRemovingOthersDuringAChangeIsSafe)
{
  TestValueSource source;
  Calls calls;
  char subscribers[2];
  // Added under the lower address, so this listener runs first and removes both entries; "second"
  // is still in the snapshot but is skipped because it is no longer registered.
  source.addSourceListener([&](ValueSource& s, ValueListenerEvent) {
    calls.push_back("first");
    s.removeSourceListener(&subscribers[0]);
    s.removeSourceListener(&subscribers[1]);
  }, &subscribers[0]);
  source.addSourceListener(recorder(calls, "second"), &subscribers[1]);
  source.notifyListeners(valueEventSame);
  EXPECT_EQ((Calls{"first"}), calls);
}

TEST(ValueSource, RemovedReachesEveryListenerWhileTheApplicationRuns)
{
  RunningApplication running;
  ASSERT_TRUE(Application::isRunning());
  Calls calls;
  char subscribers[3];
  auto source = std::make_unique<TestValueSource>();
  source->addSourceListener(recorder(calls, "a"), &subscribers[0]);
  // It removes its own entry during the removal event; for that event the registration check is
  // skipped, so "c" is called all the same.
  source->addSourceListener([&](ValueSource& s, ValueListenerEvent event) {
    calls.push_back("self-removing:" + std::to_string(event));
    s.removeSourceListener(&subscribers[1]);
  }, &subscribers[1]);
  source->addSourceListener(recorder(calls, "c"), &subscribers[2]);
  source.reset();
  EXPECT_EQ((Calls{"a:2:gone", "self-removing:2", "c:2:gone"}), calls);
}

TEST(ValueSource, DestructionAfterTheLoopEndedNotifiesNobody)
{
  Calls calls;
  char subscriber;
  auto source = std::make_unique<TestValueSource>();
  source->addSourceListener(recorder(calls, "a"), &subscriber);
  {
    // The application's loop ends with this scope, before the source is destroyed.
    RunningApplication running;
  }
  EXPECT_FALSE(Application::isRunning());
  source.reset();
  EXPECT_TRUE(calls.empty());
}

TEST(ValueSource, EmptyCallbackIsSkipped)
{
  TestValueSource source;
  Calls calls;
  char subscribers[2];
  // An empty std::function is kept as an entry but not called.
  source.addSourceListener(ValueListenerCallback(), &subscribers[0]);
  source.addSourceListener(recorder(calls, "b"), &subscribers[1]);
  source.notifyListeners(valueEventSame);
  EXPECT_EQ((Calls{"b:0:probe"}), calls);
}

} // namespace
} // namespace ruk
