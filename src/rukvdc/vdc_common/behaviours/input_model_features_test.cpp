// What a device reads of its buttons and binary inputs: the model features "pushbdevice",
// "twowayconfig" and "akmsensor", and the icon colour class of a device without output groups.

#include <gtest/gtest.h>

#include "rukvdc/vdc_common/behaviours/binary_input_behaviour.hpp"
#include "rukvdc/vdc_common/behaviours/button_behaviour.hpp"
#include "test_behaviour_device.hpp"

namespace ruk {
namespace {

// Both helpers configure the behaviour before adding it to the device, so the feature checks see
// the final setup.
class InputFeaturesTest : public BehaviourDeviceFixture
{
protected:
  ButtonBehaviourPtr addButton(TestBehaviourDevice& device, bool localKeyMode, int combinables)
  {
    ButtonBehaviourPtr button(new ButtonBehaviour(device, ""));
    button->configureButton(0, buttonTypeSingle, buttonElementCenter, localKeyMode, 0, combinables);
    device.addBehaviour(button);
    return button;
  }

  BinaryInputBehaviourPtr addInput(TestBehaviourDevice& device, BinaryInputType type)
  {
    BinaryInputBehaviourPtr input(new BinaryInputBehaviour(device, ""));
    input->configureInput(type, 0, true, 0, 0);
    device.addBehaviour(input);
    return input;
  }
};

// No buttons and a button without local key mode both give no. One button with local key mode is
// enough for yes.
TEST_F(InputFeaturesTest, LocalKeyModeOfAnyButtonMakesAPushbuttonDevice)
{
  TestBehaviourDevicePtr device = newBehaviourDevice();
  EXPECT_EQ(tristateNo, device->featureEnabled(modelFeaturePushbdevice));
  addButton(*device, false, 1);
  EXPECT_EQ(tristateNo, device->featureEnabled(modelFeaturePushbdevice));
  addButton(*device, true, 1);
  EXPECT_EQ(tristateYes, device->featureEnabled(modelFeaturePushbdevice));
}

// Yes only with exactly one button whose combinables value is 2. A second such button turns it
// back to no, and a single button with 1 gives no.
TEST_F(InputFeaturesTest, TwoWayConfigNeedsASingleCombinableButton)
{
  TestBehaviourDevicePtr device = newBehaviourDevice();
  EXPECT_EQ(tristateNo, device->featureEnabled(modelFeatureTwowayconfig));
  addButton(*device, false, 2);
  EXPECT_EQ(tristateYes, device->featureEnabled(modelFeatureTwowayconfig));
  addButton(*device, false, 2);
  EXPECT_EQ(tristateNo, device->featureEnabled(modelFeatureTwowayconfig));
  TestBehaviourDevicePtr single = newBehaviourDevice("single");
  addButton(*single, false, 1);
  EXPECT_EQ(tristateNo, single->featureEnabled(modelFeatureTwowayconfig));
}

// Only the type of the first input counts. A generic one gives yes, reconfiguring it to type 5
// gives no, and a type 7 first input hides a generic second one.
TEST_F(InputFeaturesTest, GenericFirstInputMakesAnAkmSensor)
{
  TestBehaviourDevicePtr device = newBehaviourDevice();
  EXPECT_EQ(tristateNo, device->featureEnabled(modelFeatureAkmsensor));
  BinaryInputBehaviourPtr input = addInput(*device, binaryInputGeneric);
  EXPECT_EQ(tristateYes, device->featureEnabled(modelFeatureAkmsensor));
  input->configureInput(5, 0, true, 0, 0);
  EXPECT_EQ(tristateNo, device->featureEnabled(modelFeatureAkmsensor));
  TestBehaviourDevicePtr second = newBehaviourDevice("second");
  addInput(*second, 7);
  addInput(*second, binaryInputGeneric);
  EXPECT_EQ(tristateNo, second->featureEnabled(modelFeatureAkmsensor)) << "only the first input counts";
}

// Traced: the primary group alone gives 48, a generic input without a group 8, the input in group
// 48 gives 3, and an added button 1. Setting the button's group to 0 falls back to the input's 3,
// and an output in group 2 gives 2.
TEST_F(InputFeaturesTest, IconColourComesFromTheFirstButtonThenTheFirstInput)
{
  TestBehaviourDevicePtr device = newBehaviourDevice();
  device->setPrimaryGroup(48);
  EXPECT_EQ(48, device->iconColorClass());
  BinaryInputBehaviourPtr input = addInput(*device, binaryInputGeneric);
  EXPECT_EQ(8, device->iconColorClass());
  input->setGroup(48);
  EXPECT_EQ(3, device->iconColorClass());
  ButtonBehaviourPtr button = addButton(*device, false, 1);
  EXPECT_EQ(1, device->iconColorClass());
  button->setGroup(0);
  EXPECT_EQ(3, device->iconColorClass()) << "a button without group leaves it to the input";
  OutputBehaviourPtr output(new OutputBehaviour(*device));
  output->setGroupMembership(2, true);
  device->addBehaviour(output);
  EXPECT_EQ(2, device->iconColorClass());
}

} // namespace
} // namespace ruk
