/*
 * Checks ServiceBrowser against the Avahi daemon that the DiscoveryTest fixture works with. The
 * tests cover four cases: creation refused before the client runs, resolving a service that
 * avahi-publish announces together with its vanishing, releasing the browser from inside its own
 * report, and browsing on after the daemon restarts. Every report goes into the reports vector
 * through recorder(). findReport picks out a report by name and by whether it is a found report or
 * a vanished one.
 */
#include "rukvdc/vdc_common/dnssd/service_browser.hpp"

#include <avahi-common/defs.h>

#include "discovery_manager_test.hpp"

namespace ruk {

namespace {

class ServiceBrowserTest : public DiscoveryTest
{
protected:
  ServiceDiscoveryCallback recorder()
  {
    // Captures the fixture, so the reports outlive each browser and can be inspected after it is
    // released.
    return [this](ServiceInfoPtr info) { reports.push_back(info); };
  }

  // Returns the first matching report, or a null pointer when none has arrived yet. The
  // disappeared flag tells apart the found report and the vanished report for the same name.
  ServiceInfoPtr findReport(const std::string& name, bool disappeared) const
  {
    for (const ServiceInfoPtr& info : reports) {
      if (info->name == name && info->disappeared == disappeared) return info;
    }
    return ServiceInfoPtr();
  }

  std::vector<ServiceInfoPtr> reports;
};


TEST_F(ServiceBrowserTest, NotCreatedBeforeTheClientRuns)
{
  ASSERT_TRUE(Error::succeeded(manager().start("testhost")));
  // A null browser is returned while the client is not running; each refusal logs one error line,
  // counted below.
  EXPECT_FALSE(manager().newServiceBrowser("_test._tcp", recorder()));
  loop.advanceTestClock(7 * Second);
  // Even after the virtual clock moves 7 seconds, the manager still refuses, which gives the
  // second counted error.
  EXPECT_FALSE(manager().newServiceBrowser("_test._tcp", recorder()));
  EXPECT_EQ(2u, countLines(LOG_ERR_LVL, "ServiceBrowser: Discovery Service is not running, cannot create service browser"));
}


TEST_F(ServiceBrowserTest, ResolvesAPublishedServiceAndReportsItsEnd)
{
  startClient();
  ServiceBrowserPtr browser = manager().newServiceBrowser("_test._tcp", recorder());
  ASSERT_TRUE(browser);
  // The TXT arguments cover four cases: a plain pair, an entry without '=', a value that itself
  // holds '=', and an empty key.
  BackgroundProcess publisher({ "avahi-publish", "-s", "Browse Me", "_test._tcp", "4242", "a=b", "flag", "k= v=w", "=x" });
  ASSERT_TRUE(publisher.running());

  ASSERT_TRUE(pumpUntil([&] { return findReport("Browse Me", false) != nullptr; })) << logText();
  ServiceInfoPtr found = findReport("Browse Me", false);
  EXPECT_EQ("local", found->domain);
  EXPECT_EQ("rukvdc-test.local", found->hostname);
  EXPECT_EQ("127.0.0.1", found->address);
  EXPECT_EQ(4242, found->port);
  EXPECT_NE(0, found->lookupResultFlags & AVAHI_LOOKUP_RESULT_LOCAL);
  // As expected here, the space after the first '=' of "k= v=w" is dropped, and "=x" is kept whole
  // as a key.
  const std::map<std::string, std::string> expectedTxt = { { "a", "b" }, { "flag", "" }, { "k", "v=w" }, { "=x", "" } };
  EXPECT_EQ(expectedTxt, found->txtRecords);
  EXPECT_EQ(1u, countLines(LOG_INFO_LVL, "ServiceBrowser: NEW service 'Browse Me' of type '_test._tcp' in domain 'local' -> resolving now"));

  publisher.stop();
  ASSERT_TRUE(pumpUntil([&] { return findReport("Browse Me", true) != nullptr; })) << logText();
  ServiceInfoPtr vanished = findReport("Browse Me", true);
  EXPECT_EQ("local", vanished->domain);
  EXPECT_EQ(0, vanished->port);
  EXPECT_TRUE(vanished->txtRecords.empty());
  EXPECT_EQ(1u, countLines(LOG_INFO_LVL, "ServiceBrowser: VANISHED service 'Browse Me' of type '_test._tcp' in domain 'local'"));
}


TEST_F(ServiceBrowserTest, MayBeReleasedFromItsOwnReport)
{
  startClient();
  BackgroundProcess first({ "avahi-publish", "-s", "First", "_test._tcp", "1001" });
  BackgroundProcess second({ "avahi-publish", "-s", "Second", "_test._tcp", "1002" });
  ServiceBrowserPtr browser;
  int reportCount = 0;
  browser = manager().newServiceBrowser("_test._tcp", [&](ServiceInfoPtr) {
    reportCount++;
    // Releasing the browser inside its own report relies on the copy of the callback that
    // ServiceBrowser makes before calling it.
    browser.reset();
  });
  ASSERT_TRUE(browser);
  ASSERT_TRUE(pumpUntil([&] { return !browser; })) << logText();
  // the other instance's resolver went with the browser: nothing more is reported
  pumpUntil([] { return false; }, 1500 * MilliSecond);
  EXPECT_EQ(1, reportCount);
}


TEST_F(ServiceBrowserTest, KeepsBrowsingAcrossAClientRestart)
{
  startClient();
  ServiceBrowserPtr browser = manager().newServiceBrowser("_test._tcp", recorder());
  ASSERT_TRUE(browser);
  ASSERT_TRUE(avahiDaemonControl("daemon-kill"));
  ASSERT_TRUE(pumpUntil([&] { return countLines(LOG_WARNING_LVL, "restarting in 120 Seconds") > 0; })) << logText();
  // Killing the daemon makes the manager detach its browsers, so no Avahi browser exists until the
  // restart.
  EXPECT_FALSE(browser->browsing());

  ASSERT_TRUE(avahiDaemonControl("daemon-start"));
  BackgroundProcess publisher({ "avahi-publish", "-s", "After Restart", "_test._tcp", "4343" });
  // Moves the virtual clock over the 120 second restart delay logged above, so the manager starts
  // a new client and attaches the browser again.
  loop.advanceTestClock(120 * Second);
  ASSERT_TRUE(pumpUntil([&] { return findReport("After Restart", false) != nullptr; })) << logText();
  EXPECT_TRUE(browser->browsing());
  EXPECT_EQ(4343, findReport("After Restart", false)->port);
}

} // namespace

} // namespace ruk
