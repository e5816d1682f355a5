; The Windows installer of Tarnwick VPN, made by the cross build's installer target
; (src/CMakeLists.txt, which scripts/windows.sh builds) with makensis and
;   -DVERSION=1.0.0 -DEXE=<path of tarnlink.exe> -DOUTFILE=<path of the installer>
; It installs tarnlink.exe for all users, adds a Start-menu entry that opens the browser
; interface and registers the uninstaller with Add/Remove Programs.
;
; An administrator presets the firewall for every user of the machine with two options, given
; together, in a silent install as in an interactive one:
;   TarnwickVPN-<version>-setup.exe /S /SERVER=https://fw.example /FINGERPRINT=AB:CD:...
; The fingerprint is the certificate's SHA-256 as the page shows it (32 pairs of hexadecimal
; digits joined by colons) or the same 64 digits without colons, in either case; several, the
; current certificate's first, are separated by commas. tarnlink.exe itself checks the options
; and writes "Tarnwick VPN\preset.json" in ProgramData, which only administrators and the system
; may change (`tarnlink write-preset`, which the MSI package runs too). A malformed option ends
; the installer before it writes anything, with the program's message on the installer's
; standard error (and in a message box when not silent) and exit code 2.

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
!ifndef POLICIES
  !error "POLICIES is not defined"
!endif

!define PRODUCT "Tarnwick VPN"
!define PUBLISHER "Tarnwick"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

!include "FileFunc.nsh"  ; GetParameters
!include "LogicLib.nsh"

Var PresetGiven         ; 1 when /SERVER or /FINGERPRINT was given
Var PresetServer        ; the firewall address as given
Var PresetFingerprints  ; the fingerprints as given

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

; Tells whoever ran the installer what is wrong, on its standard error when it has one (a
; silent install run from a script) and in a message box when not silent, and ends it with exit
; code 2. Takes the message from the stack.
Function FailWith
  Exch $0
  Push $0
  Call WriteStdErr
  Push $0
  Call FailShown
FunctionEnd

; FailWith for a message that has reached the standard error already: the message box and the
; exit code.
Function FailShown
  Exch $0
  MessageBox MB_OK|MB_ICONSTOP "$0" /SD IDOK
  SetErrorLevel 2
  Quit
FunctionEnd

; Writes the message on the stack and a line break on the installer's standard error, when it has
; one. Passed to the calls in registers: the message may hold quotes, which the System plugin's
; own syntax would take for its own. Written as UTF-8, the way the program writes.
Function WriteStdErr
  Exch $0
  StrCpy $5 "$0$\r$\n"
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r5, i -1, p 0, i 0, p 0, p 0) i .r1'
  ${If} $1 > 1
    System::Alloc $1
    Pop $2
    System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r5, i -1, p r2, i r1, p 0, p 0) i .r1'
    IntOp $1 $1 - 1
    System::Call 'kernel32::GetStdHandle(i -12) p .r3'
    System::Call 'kernel32::WriteFile(p r3, p r2, i r1, *i .r4, p 0)'
    System::Free $2
  ${EndIf}
  Pop $0
FunctionEnd

!macro FAIL MESSAGE
  Push "${MESSAGE}"
  Call FailWith
!macroend

; The value of the command-line option named on the stack (such as "/SERVER="), compared without
; regard to letter case, where it starts a word: up to the next blank, or inside double quotes
; when it starts with one. Gives the value and then 1, or "" and 0 when the option is absent.
; FileFunc's GetOptions is not used: it ends a value at the next "/", which every address holds.
Function GetOption
  Exch $0  ; the option
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  ${GetParameters} $1
  StrLen $2 $0
  StrLen $3 $1
  StrCpy $R8 ""
  StrCpy $R9 0
  ${For} $4 0 $3
    ${If} $4 > 0
      IntOp $5 $4 - 1
      StrCpy $5 $1 1 $5
      ${IfThen} $5 != " " ${|} ${Continue} ${|}
    ${EndIf}
    StrCpy $5 $1 $2 $4
    ${If} $5 == $0
      StrCpy $R9 1
      IntOp $4 $4 + $2
      StrCpy $6 " "
      StrCpy $5 $1 1 $4
      ${If} $5 == '"'
        StrCpy $6 '"'
        IntOp $4 $4 + 1
      ${EndIf}
      ${Do}
        StrCpy $5 $1 1 $4
        ${If} $5 == ""
        ${OrIf} $5 == $6
          ${Break}
        ${EndIf}
        StrCpy $R8 "$R8$5"
        IntOp $4 $4 + 1
      ${Loop}
      ${Break}
    ${EndIf}
  ${Next}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Push $R8
  Push $R9
FunctionEnd

; Runs the command line on the stack with its standard output and error on one pipe, whose text
; goes on at once to the installer's standard error, so that a notice given while the program
; waits reaches whoever waits on the installer; the start of the text is also kept, for a message
; box. Gives the exit code in $R9 (-1 when the program could not be started) and the text in
; $R8. The structures are laid out by hand: the System plugin packs their members, without the
; alignment that 64-bit Windows gives them.
Function RunRelayed
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  Push $9
  StrCpy $R8 ""
  StrCpy $R9 -1
  ; SECURITY_ATTRIBUTES whose handles are inherited: nLength, padding, no descriptor,
  ; bInheritHandle, padding.
  System::Call '*(i 24, i 0, p 0, i 1, i 0) p .r1'
  System::Call 'kernel32::CreatePipe(*p .r2, *p .r3, p r1, i 0) i .r4'
  System::Free $1
  ${If} $4 == 0
    Goto relay_done
  ${EndIf}
  ; The installer's end stays its own (HANDLE_FLAG_INHERIT off).
  System::Call 'kernel32::SetHandleInformation(p r2, i 1, i 0)'
  ; STARTUPINFOW: cb and padding; lpReserved, lpDesktop, lpTitle; seven DWORDs from dwX to
  ; dwFillAttribute; dwFlags STARTF_USESTDHANDLES; wShowWindow, cbReserved2 and padding;
  ; lpReserved2; no input, the pipe for output and error.
  System::Call '*(i 104, i 0, p 0, p 0, p 0, i 0, i 0, i 0, i 0, i 0, i 0, i 0, i 0x100, &i2 0, &i2 0, i 0, p 0, p 0, p r3, p r3) p .r5'
  ; PROCESS_INFORMATION: hProcess, hThread, dwProcessId, dwThreadId.
  System::Call '*(p 0, p 0, i 0, i 0) p .r6'
  ; Handles inherited (the pipe's end is the only inheritable one), CREATE_NO_WINDOW.
  System::Call 'kernel32::CreateProcessW(p 0, w r0, p 0, p 0, i 1, i 0x08000000, p 0, p 0, p r5, p r6) i .r4'
  ; Once the program has ended, nothing else holds the writing end and the reads below end.
  System::Call 'kernel32::CloseHandle(p r3)'
  System::Free $5
  ${If} $4 != 0
    System::Call '*$6(p .r7, p .r8)'
    System::Call 'kernel32::CloseHandle(p r8)'
    System::Call 'kernel32::GetStdHandle(i -12) p .r9'
    ; A chunk as it comes ($3), and the start of the text ($5, zeroed by the allocation) kept up
    ; to 1000 bytes, which leaves room in a string of NSIS_MAX_STRLEN (1024) characters.
    System::Alloc 4096
    Pop $3
    System::Alloc 1024
    Pop $5
    StrCpy $1 0
    ${Do}
      System::Call 'kernel32::ReadFile(p r2, p r3, i 4096, *i .r4, p 0) i .r8'
      ${If} $8 == 0
      ${OrIf} $4 == 0
        ${Break}
      ${EndIf}
      System::Call 'kernel32::WriteFile(p r9, p r3, i r4, *i .r8, p 0)'
      IntOp $8 $1 + $4
      ${If} $8 <= 1000
        IntPtrOp $8 $5 + $1
        System::Call 'kernel32::RtlMoveMemory(p r8, p r3, i r4)'
        IntOp $1 $1 + $4
      ${EndIf}
    ${Loop}
    System::Call 'kernel32::WaitForSingleObject(p r7, i -1)'
    System::Call 'kernel32::GetExitCodeProcess(p r7, *i .R9)'
    System::Call 'kernel32::CloseHandle(p r7)'
    System::Call 'kernel32::MultiByteToWideChar(i 65001, i 0, p r5, i -1, w .R8, i ${NSIS_MAX_STRLEN})'
    System::Free $3
    System::Free $5
  ${EndIf}
  System::Free $6
  System::Call 'kernel32::CloseHandle(p r2)'
relay_done:
  Pop $9
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Ends the installer when the run of tarnlink.exe that RunRelayed gave back failed: with the
; program's message, which its standard error has had already, or with one of the installer's
; own when the program could not be started.
Function FailOnProgram
  ${If} $R9 == 0
    Return
  ${EndIf}
  ${If} $R9 == -1
  ${OrIf} $R8 == ""
    !insertmacro FAIL "O programa tarnlink.exe não pôde ser executado (código $R9); a predefinição não foi gravada."
  ${EndIf}
  Push $R8
  Call FailShown
FunctionEnd

; Reads /SERVER= and /FINGERPRINT= and has the program check them, before anything is written.
; The program goes into the plugins folder for that, and from there it writes the preset too
; (WritePreset).
Function ReadPresetOptions
  Push "/SERVER="
  Call GetOption
  Pop $R1
  Pop $PresetServer
  Push "/FINGERPRINT="
  Call GetOption
  Pop $R2
  Pop $PresetFingerprints
  ${If} $R1 == 0
  ${AndIf} $R2 == 0
    Return
  ${EndIf}
  StrCpy $PresetGiven 1
  ; The values go into the program's command line in double quotes: a quote or a backslash
  ; (which may escape the closing quote) would split it otherwise than given. Neither occurs in
  ; an address or a fingerprint.
  StrCpy $0 "$PresetServer$PresetFingerprints"
  StrLen $1 $0
  ${For} $2 0 $1
    StrCpy $3 $0 1 $2
    ${If} $3 == '"'
    ${OrIf} $3 == "\"
      !insertmacro FAIL "/SERVER e /FINGERPRINT não podem conter aspas nem barras invertidas."
    ${EndIf}
  ${Next}
  InitPluginsDir
  File "/oname=$PLUGINSDIR\tarnlink.exe" "${EXE}"
  Push '"$PLUGINSDIR\tarnlink.exe" write-preset --check "$PresetServer" "$PresetFingerprints"'
  Call RunRelayed
  Call FailOnProgram
FunctionEnd

; Writes the preset when the options asked for it, with the copy of tarnlink.exe that checked
; them. That copy rather than the one installed: it is the same program, and run before anything
; is installed, a preset that cannot be written (a link or a file in the folder's place, a folder
; that stays in use) leaves nothing installed, where the installer has no rollback of its own.
Function WritePreset
  ${If} $PresetGiven != 1
    Return
  ${EndIf}
  Push '"$PLUGINSDIR\tarnlink.exe" write-preset "$PresetServer" "$PresetFingerprints"'
  Call RunRelayed
  ${If} $R8 != ""
    DetailPrint "$R8"
  ${EndIf}
  Call FailOnProgram
FunctionEnd

Function .onInit
  ; A 64-bit program: the 64-bit view of the registry and of Program Files.
  SetRegView 64
  Call ReadPresetOptions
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

; Tells the user when OpenVPN's interactive service is missing or stopped: without it, only an
; administrator can connect. With it, a user who is not an administrator connects without an
; administrator's password once an administrator has made them a member of OpenVPN's group
; "OpenVPN Administrators" (OpenVPN's own rule for who may start it with a profile of their own).
; SERVICE_QUERY_STATUS on the service; its state is the second field of SERVICE_STATUS (4: running).
Function CheckHelper
  StrCpy $4 0
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r3'
  ${If} $3 != 0
    System::Call 'advapi32::OpenServiceW(p r3, w "OpenVPNServiceInteractive", i 4) p .r5'
    ${If} $5 != 0
      StrCpy $4 1
      System::Call '*(i 0, i 0, i 0, i 0, i 0, i 0, i 0) p .r6'
      System::Call 'advapi32::QueryServiceStatus(p r5, p r6) i .r7'
      ${If} $7 != 0
        System::Call '*$6(i, i .r4)'
      ${EndIf}
      System::Free $6
      System::Call 'advapi32::CloseServiceHandle(p r5)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r3)'
  ${EndIf}
  ${If} $4 == 4
    DetailPrint "O serviço interativo do OpenVPN está em execução: usuários sem direitos de administrador conectam por ele quando são membros do grupo $\"OpenVPN Administrators$\"."
    Return
  ${ElseIf} $4 == 0
    StrCpy $0 "O serviço interativo do OpenVPN (OpenVPNServiceInteractive) não está instalado: só administradores poderão conectar. Instale o OpenVPN para Windows com o serviço interativo."
  ${Else}
    StrCpy $0 "O serviço interativo do OpenVPN (OpenVPNServiceInteractive) está parado: só administradores poderão conectar. Inicie-o em Serviços e deixe-o com início automático."
  ${EndIf}
  DetailPrint "$0"
  Push "aviso: $0"
  Call WriteStdErr
  MessageBox MB_OK|MB_ICONEXCLAMATION "$0" /SD IDOK
FunctionEnd

Section "${PRODUCT}"
  SetShellVarContext all
  ; First, so that a preset that cannot be written leaves nothing else behind.
  Call WritePreset
  SetOutPath "$INSTDIR"
  File "/oname=tarnlink.exe" "${EXE}"
  ; The administrative templates, for an administrator to copy into PolicyDefinitions.
  SetOutPath "$INSTDIR\policies"
  File /r "${POLICIES}\*.*"
  SetOutPath "$INSTDIR"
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
  Call CheckHelper
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  ; The administrator's preset goes with the program, by the program's own rule: the preset and
  ; its folder, when nothing else is in it, only when the folder is the one that it makes.
  nsExec::ExecToLog '"$INSTDIR\tarnlink.exe" remove-preset'
  Pop $0
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\tarnlink.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /r "$INSTDIR\policies"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
