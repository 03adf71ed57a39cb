// Runtime services of the fake firmware: the variable store.
#include <string.h>

#include "standins/fakefw/service.h"

namespace fakefw {

namespace {

// The GUID becomes a byte vector so that the key can be ordered and compared. Names match exactly,
// case included.
firmware::variable_key key_of(const std::u16string& name, const efi_guid_t& vendor)
{
    const uint8_t* v = reinterpret_cast<const uint8_t*>(&vendor);
    return {name, std::vector<uint8_t>(v, v + sizeof(vendor))};
}

uint64_t get_variable(call& c)
{
    firmware& fw = active();
    uint64_t name = c.ptr();
    uint64_t vendor = c.ptr();
    uint64_t attributes = c.ptr();
    uint64_t data_size = c.ptr();
    uint64_t data = c.ptr();
    const efi_guid_t* guid = vendor ? fw.at<efi_guid_t>(vendor) : nullptr;
    if (!name || !guid || !data_size)
        return EFI_INVALID_PARAMETER;
    auto it = fw.variables().find(key_of(fw.read_string16(name), *guid));
    if (it == fw.variables().end())
        return EFI_NOT_FOUND;
    // An injected failure comes before the check for a value, so it is also returned for a
    // variable that was never set.
    if (it->second.get_failure != EFI_SUCCESS)
        return it->second.get_failure;
    // A slot can exist without a value, after a deletion or when only a failure was injected.
    if (!it->second.value)
        return EFI_NOT_FOUND;
    const variable& v = *it->second.value;
    // The caller's size is read before the same word is overwritten with the real one. A 4-byte
    // buffer for a 10-byte variable gets 10 written back and EFI_BUFFER_TOO_SMALL, without data
    // being looked at, so a sizing call may pass null.
    uint64_t have = fw.load_word(data_size);
    fw.store_word(data_size, v.data.size());
    if (have < v.data.size())
        return EFI_BUFFER_TOO_SMALL;
    if (!data)
        return EFI_INVALID_PARAMETER;
    fw.put_bytes(data, v.data.data(), v.data.size());
    if (attributes)
        fw.put_bytes(attributes, &v.attributes, sizeof(v.attributes));
    return EFI_SUCCESS;
}

// Attributes 0 or a size of 0 delete the variable.
uint64_t set_variable(call& c)
{
    firmware& fw = active();
    uint64_t name = c.ptr();
    uint64_t vendor = c.ptr();
    uint32_t attributes = c.u32();
    uint64_t data_size = c.uintn();
    uint64_t data = c.ptr();
    const efi_guid_t* guid = vendor ? fw.at<efi_guid_t>(vendor) : nullptr;
    if (!name || !guid)
        return EFI_INVALID_PARAMETER;
    // The lookup creates an empty slot for an unknown name, even if the call then fails. Readers
    // treat such a slot as not found.
    firmware::variable_slot& slot = fw.variables()[key_of(fw.read_string16(name), *guid)];
    // This comes before any change, so a refused write or deletion leaves the old value in place.
    if (slot.set_failure != EFI_SUCCESS)
        return slot.set_failure;
    if (!attributes || !data_size) {
        if (!slot.value)
            return EFI_NOT_FOUND;
        // Only the value goes; the slot stays, and with it any injected failure.
        slot.value.reset();
        return EFI_SUCCESS;
    }
    if (!data)
        return EFI_INVALID_PARAMETER;
    // The old value and attributes are replaced whole, whatever attribute bits are passed.
    slot.value = variable{attributes, fw.bytes(data, data_size)};
    return EFI_SUCCESS;
}

} // namespace

FAKEFW_SERVICE(svc_get_variable, "GetVariable", efi_get_variable_t, get_variable);
FAKEFW_SERVICE(svc_set_variable, "SetVariable", efi_set_variable_t, set_variable);

uint64_t make_runtime_services(firmware& fw)
{
    return fw.make_protocol<EFI_RUNTIME_SERVICES>([&](auto& rt, auto entry) {
        using W = decltype(rt.GetVariable);
        W unimplemented = entry(svc_unimplemented);
        // This fills each member from GetTime through QueryVariableInfo, so the two real services
        // must be assigned after it.
        for (W* member = &rt.GetTime; member != &rt.QueryVariableInfo + 1; member++)
            *member = unimplemented;
        rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
        rt.Hdr.HeaderSize = sizeof(rt);
        rt.GetVariable = entry(svc_get_variable);
        rt.SetVariable = entry(svc_set_variable);
    });
}

// This stores directly, past the rules of the SetVariable service: an injected failure does not
// stop it, and empty data or attributes of 0 are stored instead of deleting.
void firmware::set_variable(const std::u16string& name, const efi_guid_t& vendor,
                            uint32_t attributes, const std::vector<uint8_t>& data)
{
    variables_[key_of(name, vendor)].value = variable{attributes, data};
}

// The result is a copy and ignores injected failures. A deleted variable and one never set both
// give an empty optional.
std::optional<variable> firmware::variable_of(const std::u16string& name,
                                              const efi_guid_t& vendor) const
{
    auto it = variables_.find(key_of(name, vendor));
    return it == variables_.end() ? std::nullopt : it->second.value;
}

// The status stays in force for later calls until EFI_SUCCESS is set here. The stored value is
// untouched.
void firmware::fail_get_variable(const std::u16string& name, const efi_guid_t& vendor,
                                 uint64_t status)
{
    variables_[key_of(name, vendor)].get_failure = status;
}

// Only the SetVariable service looks at this status.
void firmware::fail_set_variable(const std::u16string& name, const efi_guid_t& vendor,
                                 uint64_t status)
{
    variables_[key_of(name, vendor)].set_failure = status;
}

} // namespace fakefw
