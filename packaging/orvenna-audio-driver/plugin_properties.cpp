// The plug-in object's properties.

#include "properties.hpp"

namespace mic {

// Answers reads of the plug-in object's properties by switching on the selector and passing one
// number, string or object list to the caller's Answer. The lists of owned objects and of devices
// depend on whether the box is acquired, so that flag is copied under the state lock, which is
// released before the answer is made. The two UID translations are the only cases that read the
// qualifier.
OvStatus get_plugin(const OvPropertyAddress& a, uint32_t qualifier_size, const void* qualifier, Answer& ans) {
    switch (a.selector) {
        case kOvPropBaseClass: return ans.u32(kOvClassObject);
        case kOvPropClass: return ans.u32(kOvClassPlugIn);
        case kOvPropOwner: return ans.u32(kOvObjectUnknown);
        case kOvPropManufacturer: return ans.string(kPlugInManufacturer);
        case kOvPropOwnedObjects: {
            bool acquired;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                acquired = gBox_Acquired;
            }
            return acquired ? ans.ids({kBox, kDevice}) : ans.ids({kBox});
        }
        case kOvPropBoxList: return ans.ids({kBox});
        case kOvPropDeviceList: {
            bool acquired;
            {
                std::lock_guard lock(gPlugIn_StateMutex);
                acquired = gBox_Acquired;
            }
            return acquired ? ans.ids({kDevice, kDevice2}) : ans.empty();
        }
        case kOvPropTranslateUIDToDevice:
        case kOvPropTranslateUIDToBox: {
            // The qualifier must be exactly one OvRef, and the answer needs room for a four-byte
            // object ID.
            if (!qualifier || qualifier_size != sizeof(OvRef) || ans.room < 4) return kOvBadPropertySizeError;
            OvRef uid = nullptr;
            std::memcpy(&uid, qualifier, sizeof(uid));
            const char* text = ovplat_string_utf8(uid);
            // A UID that has no text or matches nothing is answered with the unknown object, not
            // with an error.
            OvObjectID id = kOvObjectUnknown;
            if (text && a.selector == kOvPropTranslateUIDToDevice) {
                if (std::strcmp(text, kDeviceUID) == 0) id = kDevice;
                else if (std::strcmp(text, kDevice2UID) == 0) id = kDevice2;
            } else if (text && std::strcmp(text, kDeviceUID) == 0) {
                id = kBox;
            }
            return ans.u32(id);
        }
        case kOvPropResourceBundle: return ans.string("");
        default: return kOvUnknownPropertyError;
    }
}

}  // namespace mic
