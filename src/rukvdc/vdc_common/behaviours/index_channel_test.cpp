// Index and flag channels: the range follows the number of values, values are whole numbers, and
// neither dims.

#include "rukvdc/vdc_common/behaviours/index_channel.hpp"

#include <gtest/gtest.h>

#include "rukvdc/vdc_common/behaviours/flag_channel.hpp"
#include "test_behaviour_device.hpp"

namespace ruk {
namespace {

struct ChannelCase
{
  const char* name;
  // 0 leaves the count unset, so only 0 is in range.
  int numIndices;                     // -1: a flag channel
  double requested;
  double cached;
};

std::ostream& operator<<(std::ostream& out, const ChannelCase& c)
{
  return out << c.name;
}

class ChoiceChannelTest : public BehaviourDeviceFixture, public ::testing::WithParamInterface<ChannelCase> {};

// Each channel sits on a bare OutputBehaviour. The requested value is limited to the range and
// rounded to resolution 1. For example, 1.4 becomes 1, 0.7 becomes 1, and 5 with three values
// becomes 2 (the maximum is numIndices - 1).
TEST_P(ChoiceChannelTest, LimitsAndRoundsRequests)
{
  const ChannelCase& c = GetParam();
  TestBehaviourDevicePtr device = newBehaviourDevice();
  OutputBehaviourPtr output(new OutputBehaviour(*device));
  ChannelBehaviourPtr channel;
  if (c.numIndices < 0) {
    channel = new FlagChannel(*output, "flag");
  }
  else {
    IndexChannel* index = new IndexChannel(*output, "index");
    // With 0 the setter is skipped, so the default count of 0 gives a maximum of 0.
    if (c.numIndices > 0) index->setNumIndices(c.numIndices);
    channel = index;
  }
  output->addChannel(channel);
  channel->setChannelValue(c.requested, 0, true);
  EXPECT_EQ(c.cached, channel->getChannelValue());
  EXPECT_EQ(0, channel->dimStepPerMs());
  EXPECT_EQ(1, channel->getResolution());
  EXPECT_EQ(0x0A01, channel->getChannelUnit());
  EXPECT_EQ(0, channel->getChannelType());
  EXPECT_STREQ(c.numIndices < 0 ? "flag" : "index", channel->getName());
  double before = channel->getChannelValue();
  // The step per ms is 0, so a 300 ms dim moves by 0 and the value returns unchanged.
  EXPECT_EQ(before, channel->dimChannelValue(channel->dimStepPerMs() * 300, 0)) << "dimming moves nothing";
}

INSTANTIATE_TEST_SUITE_P(Channels, ChoiceChannelTest, ::testing::Values(
  ChannelCase{"IndexAboveRange", 3, 5, 2},
  ChannelCase{"IndexBelowRange", 3, -1, 0},
  ChannelCase{"IndexRoundsToWholeValues", 3, 1.4, 1},
  ChannelCase{"IndexWithoutCountAcceptsOnlyZero", 0, 1, 0},
  ChannelCase{"FlagRoundsUp", -1, 0.7, 1},
  ChannelCase{"FlagAboveRange", -1, 7, 1},
  ChannelCase{"FlagRoundsDown", -1, 0.3, 0}
), [](const ::testing::TestParamInfo<ChannelCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace ruk
