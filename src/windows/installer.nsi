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
; digits joined by colons) or the same 64 digits without colons, in either case. The installer
; writes "Tarnwick VPN\preset.json" in ProgramData, which only administrators and the system may
; change. A malformed option ends the installer before it writes anything, with a message on its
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

!define PRODUCT "Tarnwick VPN"
!define PUBLISHER "Tarnwick"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; Owned by the Administrators group; full control for the system and the administrators, reading
; for the users; protected, so that what ProgramData passes on (users may create files there) is
; not inherited.
!define PRESET_SDDL "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"

!include "FileFunc.nsh"  ; GetParameters
!include "LogicLib.nsh"

Var PresetServer  ; the firewall address as given; empty: no preset
Var PresetPin     ; the fingerprint as 64 lower-case hexadecimal digits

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

; Whether the one character $0 is in the text $1, compared without regard to letter case;
; gives the character as $1 spells it in $2, or an empty $2.
Function FindChar
  StrLen $3 $1
  StrCpy $2 ""
  ${For} $4 0 $3
    StrCpy $5 $1 1 $4
    ${If} $5 == $0
      StrCpy $2 $5
      Return
    ${EndIf}
  ${Next}
FunctionEnd

; $PresetServer: "https://" (which is added when missing) and a host with an optional port, of
; letters, digits and ".-_:[]" alone. Quotes, backslashes, blanks and control characters cannot
; occur, so the value goes into the JSON text as it is; the program still normalises it as it
; does what users type.
Function CheckServer
  StrCpy $6 $PresetServer
  StrCpy $7 $6 8
  ${If} $7 == "https://"
    StrCpy $6 $6 "" 8
  ${EndIf}
  StrLen $8 $6
  ${If} $8 == 0
  ${OrIf} $8 > 255
    !insertmacro FAIL "/SERVER inválido: $\"$PresetServer$\". Use https://host ou https://host:porta."
  ${EndIf}
  IntOp $8 $8 - 1
  ${For} $9 0 $8
    StrCpy $0 $6 1 $9
    StrCpy $1 "abcdefghijklmnopqrstuvwxyz0123456789.-_:[]"
    Call FindChar
    ${If} $2 == ""
      !insertmacro FAIL "/SERVER inválido: $\"$PresetServer$\". Use https://host ou https://host:porta."
    ${EndIf}
  ${Next}
  ; Written in the form the settings keep.
  StrCpy $PresetServer "https://$6"
FunctionEnd

; $PresetPin from the fingerprint as given: 64 hexadecimal digits, or 32 pairs joined by colons;
; either case. Written in lower case, the form the settings keep.
Function NormalisePin
  StrCpy $6 $PresetPin
  StrCpy $PresetPin ""
  StrLen $7 $6
  ${If} $7 != 64
  ${AndIf} $7 != 95
    !insertmacro FAIL "/FINGERPRINT inválida: informe os 64 dígitos hexadecimais do SHA-256 do certificado, em pares separados por dois-pontos (AB:CD:...) ou sem separação."
  ${EndIf}
  IntOp $8 $7 - 1
  ${For} $9 0 $8
    StrCpy $0 $6 1 $9
    IntOp $3 $9 + 1
    IntOp $3 $3 % 3
    ${If} $7 == 95
    ${AndIf} $3 == 0
      ${If} $0 != ":"
        !insertmacro FAIL "/FINGERPRINT inválida: informe os 64 dígitos hexadecimais do SHA-256 do certificado, em pares separados por dois-pontos (AB:CD:...) ou sem separação."
      ${EndIf}
      ${Continue}
    ${EndIf}
    StrCpy $1 "0123456789abcdef"
    Call FindChar
    ${If} $2 == ""
      !insertmacro FAIL "/FINGERPRINT inválida: informe os 64 dígitos hexadecimais do SHA-256 do certificado, em pares separados por dois-pontos (AB:CD:...) ou sem separação."
    ${EndIf}
    StrCpy $PresetPin "$PresetPin$2"
  ${Next}
FunctionEnd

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

; Reads /SERVER= and /FINGERPRINT= before anything is written.
Function ReadPresetOptions
  Push "/SERVER="
  Call GetOption
  Pop $R1
  Pop $PresetServer
  Push "/FINGERPRINT="
  Call GetOption
  Pop $R2
  Pop $PresetPin
  ${If} $R1 == 0
  ${AndIf} $R2 == 0
    Return
  ${EndIf}
  ${If} $R1 == 0
  ${OrIf} $R2 == 0
    !insertmacro FAIL "/SERVER e /FINGERPRINT vão juntos: informe os dois ou nenhum."
  ${EndIf}
  Call CheckServer
  Call NormalisePin
FunctionEnd

; Points $R7 at a SECURITY_ATTRIBUTES that carries the administrators-only security descriptor
; (kept in $R8), so that a folder or file has it from the moment it exists; sets the error flag
; when the descriptor cannot be made. FreeProtection gives both back.
Function MakeProtection
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${PRESET_SDDL}", i 1, *p .R8, p 0) i .r2'
  ${If} $2 == 0
    SetErrors
    Return
  ${EndIf}
  System::Call '*(&l4, p R8, i 0) p .R7'
FunctionEnd

Function FreeProtection
  System::Free $R7
  System::Call 'kernel32::LocalFree(p R8)'
FunctionEnd

; Writes preset.json in "ProgramData\Tarnwick VPN" when the options asked for it.
Function WritePreset
  ${If} $PresetServer == ""
    Return
  ${EndIf}
  StrCpy $R5 "$APPDATA\${PRODUCT}"
  ; Users may create folders and files in ProgramData, so nothing that stands in the folder's
  ; place is adopted: a folder, a file, a link or a junction there may be a user's, who may still
  ; hold a handle to it that keeps the rights it was opened with. Whatever it is, it is moved
  ; aside under a new name (the entry itself, never what a link leads to); what cannot be moved
  ; ends the install before anything is written.
  System::Call 'kernel32::GetFileAttributesW(w "$R5") i .r0'
  ${If} $0 != -1
    System::Call 'kernel32::GetTickCount() i .r1'
    StrCpy $R6 "$R5 (antes da instalação $1)"
    ; A program that looks into the folder (a search indexer, an antivirus) holds it for a moment
    ; and makes the move fail meanwhile: the move is tried again for up to 10 s, and the user is
    ; told why the install waits.
    StrCpy $7 0
    ${Do}
      System::Call 'kernel32::MoveFileExW(w "$R5", w "$R6", i 0) i .r2 ?e'
      Pop $8
      ${If} $2 != 0
        ${Break}
      ${EndIf}
      ${If} $7 == 0
        DetailPrint "$R5 está em uso por outro programa (erro $8 do Windows); nova tentativa por até 10 s."
        Push "aviso: $R5 está em uso por outro programa (erro $8 do Windows); nova tentativa por até 10 s."
        Call WriteStdErr
      ${EndIf}
      IntOp $7 $7 + 1
      ${If} $7 > 20
        !insertmacro FAIL "Já existe $R5 e não foi possível tirá-lo do caminho (erro $8 do Windows, por 10 s); a predefinição não foi gravada."
      ${EndIf}
      Sleep 500
    ${Loop}
    DetailPrint "O que havia em $R5 foi movido para $R6."
  ${EndIf}
  ClearErrors
  Call MakeProtection
  IfErrors protect_failed
  ; The folder and the file are made new, with the descriptor given at creation: one that
  ; appears in between makes the creation fail rather than be taken over.
  System::Call 'kernel32::CreateDirectoryW(w "$R5", p R7) i .r2'
  ${If} $2 == 0
    Call FreeProtection
    !insertmacro FAIL "Não foi possível criar $R5 (outro programa o criou ao mesmo tempo?); a predefinição não foi gravada."
  ${EndIf}
  ; GENERIC_WRITE, no sharing, CREATE_NEW, FILE_ATTRIBUTE_NORMAL.
  System::Call 'kernel32::CreateFileW(w "$R5\preset.json", i 0x40000000, i 0, p R7, i 1, i 0x80, p 0) p .r3'
  Call FreeProtection
  ${If} $3 == -1
    RMDir "$R5"
    Goto write_failed
  ${EndIf}
  ; The address and the pin are ASCII (checked above), so each character is one byte.
  StrCpy $4 '{$\n  "server": "$PresetServer",$\n  "pin": "$PresetPin"$\n}$\n'
  StrLen $5 $4
  System::Call 'kernel32::WriteFile(p r3, m r4, i r5, *i .r6, p 0) i .r2'
  System::Call 'kernel32::CloseHandle(p r3)'
  ${If} $2 == 0
  ${OrIf} $6 != $5
    Delete "$R5\preset.json"
    RMDir "$R5"
    Goto write_failed
  ${EndIf}
  DetailPrint "Predefinição gravada em $R5\preset.json"
  Return
protect_failed:
  !insertmacro FAIL "Não foi possível preparar a proteção de $R5 para que só administradores o alterem; a predefinição não foi gravada."
write_failed:
  !insertmacro FAIL "Não foi possível gravar $R5\preset.json."
FunctionEnd

; Whether the folder $R5 is one that the installer made: a real folder (no link or junction put in
; its place) owned by the Administrators group, or by the administrator who runs the uninstaller
; (Wine knows no other owner than the user). $0 is 1 when it is, 0 otherwise.
Function un.PresetFolderIsOurs
  StrCpy $0 0
  System::Call 'kernel32::GetFileAttributesW(w "$R5") i .r1'
  ${If} $1 == -1
    Return
  ${EndIf}
  IntOp $2 $1 & 0x400
  IntOp $3 $1 & 0x10
  ${If} $2 != 0
  ${OrIf} $3 == 0
    Return
  ${EndIf}
  ; SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION; WinBuiltinAdministratorsSid is 26.
  System::Call 'advapi32::GetNamedSecurityInfoW(w "$R5", i 1, i 1, *p .r4, p 0, p 0, p 0, *p .r5) i .r2'
  ${If} $2 != 0
    Return
  ${EndIf}
  System::Call 'advapi32::IsWellKnownSid(p r4, i 26) i .r6'
  ${If} $6 == 0
    ; The user of this process's token (TOKEN_QUERY; TokenUser, whose first member is the SID).
    System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r7) i .r2'
    ${If} $2 != 0
      System::Call 'advapi32::GetTokenInformation(p r7, i 1, p 0, i 0, *i .r8)'
      System::Alloc $8
      Pop $9
      System::Call 'advapi32::GetTokenInformation(p r7, i 1, p r9, i r8, *i .r8) i .r2'
      ${If} $2 != 0
        System::Call '*$9(p .r3)'
        System::Call 'advapi32::EqualSid(p r4, p r3) i .r6'
      ${EndIf}
      System::Free $9
      System::Call 'kernel32::CloseHandle(p r7)'
    ${EndIf}
  ${EndIf}
  System::Call 'kernel32::LocalFree(p r5)'
  ${If} $6 != 0
    StrCpy $0 1
  ${EndIf}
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
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\tarnlink.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The administrator's preset goes with the program; the folder too, when nothing else is in it.
  ; Only the folder the installer made: whatever else stands in its place is left alone.
  StrCpy $R5 "$APPDATA\${PRODUCT}"
  Call un.PresetFolderIsOurs
  ${If} $0 == 1
    Delete "$R5\preset.json"
    RMDir "$R5"
  ${EndIf}
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
