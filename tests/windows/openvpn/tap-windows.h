/*
 * The interface of the TAP virtual network adapter as the OpenVPN sources of the test build use
 * it: the adapter's control codes, the registry keys that list adapters and connections, and the
 * device path of an adapter. Debian does not ship the driver's own header. The test build runs
 * on "dev null" and never opens an adapter, so only the values have to be right, not a driver.
 */
#ifndef TARN_TAP_WINDOWS_H
#define TARN_TAP_WINDOWS_H

/* winioctl.h relies on the basic types of windows.h. */
#include <windows.h>
#include <winioctl.h>

/* Every control request of the adapter: buffered, open to any access. */
#define TAP_WIN_CONTROL_CODE(request, method) \
    CTL_CODE(FILE_DEVICE_UNKNOWN, request, method, FILE_ANY_ACCESS)

#define TAP_WIN_IOCTL_GET_MAC TAP_WIN_CONTROL_CODE(1, METHOD_BUFFERED)
#define TAP_WIN_IOCTL_GET_VERSION TAP_WIN_CONTROL_CODE(2, METHOD_BUFFERED)
#define TAP_WIN_IOCTL_GET_MTU TAP_WIN_CONTROL_CODE(3, METHOD_BUFFERED)
#define TAP_WIN_IOCTL_GET_INFO TAP_WIN_CONTROL_CODE(4, METHOD_BUFFERED)
#define TAP_WIN_IOCTL_CONFIG_POINT_TO_POINT TAP_WIN_CONTROL_CODE(5, METHOD_BUFFERED)
#define TAP_WIN_IOCTL_SET_MEDIA_STATUS TAP_WIN_CONTROL_CODE(6, METHOD_BUFFERED)
#define TAP_WIN_IOCTL_CONFIG_DHCP_MASQ TAP_WIN_CONTROL_CODE(7, METHOD_BUFFERED)
#define TAP_WIN_IOCTL_GET_LOG_LINE TAP_WIN_CONTROL_CODE(8, METHOD_BUFFERED)
#define TAP_WIN_IOCTL_CONFIG_DHCP_SET_OPT TAP_WIN_CONTROL_CODE(9, METHOD_BUFFERED)
#define TAP_WIN_IOCTL_CONFIG_TUN TAP_WIN_CONTROL_CODE(10, METHOD_BUFFERED)

/* The network adapter class and the network connections, by the class's fixed GUID. */
#define ADAPTER_KEY "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}"
#define NETWORK_CONNECTIONS_KEY \
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}"

/* An adapter is opened as USERMODEDEVICEDIR + its GUID + TAP_WIN_SUFFIX. */
#define USERMODEDEVICEDIR "\\\\.\\Global\\"
#define SYSDEVICEDIR "\\Device\\"
#define USERDEVICEDIR "\\DosDevices\\Global\\"
#define TAP_WIN_SUFFIX ".tap"

/* configure defines these from the sources' version file; the values stand for builds without. */
#ifndef TAP_WIN_COMPONENT_ID
#define TAP_WIN_COMPONENT_ID "tap0901"
#endif
#ifndef TAP_WIN_MIN_MAJOR
#define TAP_WIN_MIN_MAJOR 9
#endif
#ifndef TAP_WIN_MIN_MINOR
#define TAP_WIN_MIN_MINOR 9
#endif

#endif /* TARN_TAP_WINDOWS_H */
