; The Windows installer of Tarnwick VPN. Built by scripts/windows-installer.sh (makensis) with
;   -DVERSION=1.0.0 -DEXE=<path of tarnlink.exe> -DOUTFILE=<path of the installer>
; It installs tarnlink.exe for all users, adds a Start-menu entry that opens the browser
; interface and registers the uninstaller with Add/Remove Programs.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef EXE
  !error "EXE is not defined"
!endif
!ifndef OUTFILE
  !error "OUTFILE is not defined"
!endif

!define PRODUCT "Tarnwick VPN"
!define PUBLISHER "Tarnwick"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "© ${PUBLISHER}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  ; A 64-bit program: the 64-bit view of the registry and of Program Files.
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

; Tells the user when no OpenVPN is where tarnlink looks for it: OpenVPN\bin\openvpn.exe under
; each Program Files folder, openvpn\openvpn.exe beside tarnlink.exe, then the folders of PATH.
Function CheckOpenVPN
  ReadEnvStr $0 "ProgramW6432"
  StrCmp $0 "" +2
  IfFileExists "$0\OpenVPN\bin\openvpn.exe" found
  ReadEnvStr $0 "ProgramFiles"
  StrCmp $0 "" +2
  IfFileExists "$0\OpenVPN\bin\openvpn.exe" found
  ReadEnvStr $0 "ProgramFiles(x86)"
  StrCmp $0 "" +2
  IfFileExists "$0\OpenVPN\bin\openvpn.exe" found
  IfFileExists "$INSTDIR\openvpn\openvpn.exe" found
  SearchPath $0 "openvpn.exe"
  StrCmp $0 "" 0 found
  DetailPrint "OpenVPN não foi encontrado."
  MessageBox MB_OK|MB_ICONINFORMATION "O ${PRODUCT} usa o OpenVPN, que não está instalado neste computador.$\r$\n$\r$\nInstale o OpenVPN para Windows (o programa fica em $\"Arquivos de Programas\OpenVPN\bin\openvpn.exe$\") antes de conectar." /SD IDOK
  Return
found:
  DetailPrint "OpenVPN encontrado."
FunctionEnd

Section "${PRODUCT}"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "/oname=tarnlink.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The entry starts tarnlink without arguments: the browser interface.
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\tarnlink.exe" "" "$INSTDIR\tarnlink.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tarnlink.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize 0 $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call CheckOpenVPN
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\tarnlink.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
