/*
 * Stand-ins for the two IP Helper functions that the test build of openvpn.exe calls on "dev
 * null" to set the interface MTU and that Wine 8.0 does not implement: an unimplemented import
 * ends the process there. The headers declare both without dllimport, so calls go to the names
 * themselves; linked as an object ahead of the IP Helper import library, these definitions are
 * taken and the library's entries never are. Reporting the interface as not found makes
 * OpenVPN log that setting the MTU failed and carry on, which is all a tunnel on "dev null"
 * needs. Only the test build links this file.
 */
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <string.h>

VOID WINAPI InitializeIpInterfaceEntry(PMIB_IPINTERFACE_ROW row)
{
    memset(row, 0, sizeof(*row));
}

NETIO_STATUS WINAPI GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row)
{
    (void)row;
    return ERROR_NOT_FOUND;
}
