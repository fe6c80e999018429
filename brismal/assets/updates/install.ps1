# The install helper of the desktop program. Started by the program as
#   powershell.exe -NoProfile -NonInteractive -WindowStyle Hidden -ExecutionPolicy Bypass
#       -File install.ps1 -Config install.json
# in its own install folder. It checks the archive itself, unpacks it into the folder, reports
# through the files "phase", "ready" and "failed" beside install.json, waits until the program
# has ended (giving up when "cancelled" appears), replaces the installation all or nothing and
# starts the program again: the new one, or the old one when the replacement was undone.
# Paths go to .NET or to -LiteralPath only: the installation's folder may hold "[" and "]",
# which the cmdlets' -Path and Start-Process -FilePath would read as wildcards.
param(
    [Parameter(Mandatory = $true)][string]$Config
)

Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

$PollMilliseconds = 100
# The program quits within seconds of "ready"; one that never does is not replaced.
$ExitWaitSeconds = 600
$ConfigLimit = 64 * 1024
$Executable = 'brismal.exe'

$ConfigPath = [System.IO.Path]::GetFullPath($Config)
$Folder = [System.IO.Path]::GetDirectoryName($ConfigPath)

function Write-Log([string]$Text) {
    try {
        $line = (Get-Date).ToString('s') + ' ' + $Text + [Environment]::NewLine
        [System.IO.File]::AppendAllText(([System.IO.Path]::Combine($Folder, 'helper.log')), $line)
    } catch {
    }
}

function Write-Status([string]$Name, [string]$Text) {
    # Moved into place, so the program never reads half a word.
    $pending = [System.IO.Path]::Combine($Folder, $Name + '.pending')
    $final = [System.IO.Path]::Combine($Folder, $Name)
    [System.IO.File]::WriteAllText($pending, $Text)
    if ([System.IO.File]::Exists($final)) {
        [System.IO.File]::Delete($final)
    }
    [System.IO.File]::Move($pending, $final)
}

function Set-Failed {
    try {
        Write-Status 'failed' 'failed'
    } catch {
    }
}

function Read-Config {
    $info = Get-Item -LiteralPath $ConfigPath
    if ($info.Length -gt $ConfigLimit) {
        throw 'install.json is too large'
    }
    $text = [System.IO.File]::ReadAllText($ConfigPath, [System.Text.Encoding]::UTF8)
    $value = ConvertFrom-Json -InputObject $text
    foreach ($key in 'pid', 'target', 'archive', 'sha256', 'bytes', 'platform', 'versionName',
        'versionCode') {
        if ($null -eq $value.PSObject.Properties[$key]) {
            throw ('install.json lacks ' + $key)
        }
    }
    return $value
}

function Test-Archive($Settings) {
    $archive = Get-Item -LiteralPath $Settings.archive
    if ($archive.Length -ne [int64]$Settings.bytes) {
        throw "the archive's size is not the release's"
    }
    $digest = (Get-FileHash -LiteralPath $Settings.archive -Algorithm SHA256).Hash.ToLowerInvariant()
    if ($digest -ne [string]$Settings.sha256) {
        throw "the archive's SHA-256 is not the release's"
    }
}

function Test-Inside([string]$Root, [string]$Path) {
    return $Path.StartsWith($Root + [System.IO.Path]::DirectorySeparatorChar,
        [System.StringComparison]::OrdinalIgnoreCase)
}

function Expand-Release($Settings, [string]$Staging) {
    Add-Type -AssemblyName System.IO.Compression
    Add-Type -AssemblyName System.IO.Compression.FileSystem
    if (Test-Path -LiteralPath $Staging) {
        Remove-Item -LiteralPath $Staging -Recurse -Force
    }
    $root = [System.IO.Path]::GetFullPath([System.IO.Directory]::CreateDirectory($Staging).FullName)
    $zip = [System.IO.Compression.ZipFile]::OpenRead($Settings.archive)
    try {
        # Every entry is checked before the first one is written.
        $planned = @()
        foreach ($entry in $zip.Entries) {
            $name = $entry.FullName
            $parts = $name -split '[\\/]'
            if ([string]::IsNullOrEmpty($name) -or $name.StartsWith('/') -or
                $name.StartsWith('\') -or $name.Contains(':') -or
                ($parts | Where-Object { $_ -eq '..' -or $_ -eq '.' })) {
                throw ('an entry would land outside the installation: ' + $name)
            }
            $path = [System.IO.Path]::GetFullPath([System.IO.Path]::Combine($root, $name))
            if (-not (Test-Inside $root $path)) {
                throw ('an entry would land outside the installation: ' + $name)
            }
            $planned += , @($entry, $path)
        }
        foreach ($item in $planned) {
            $entry = $item[0]
            $path = $item[1]
            if ($entry.FullName.EndsWith('/') -or $entry.FullName.EndsWith('\')) {
                [System.IO.Directory]::CreateDirectory($path) | Out-Null
                continue
            }
            [System.IO.Directory]::CreateDirectory([System.IO.Path]::GetDirectoryName($path)) |
                Out-Null
            [System.IO.Compression.ZipFileExtensions]::ExtractToFile($entry, $path, $true)
        }
    } finally {
        $zip.Dispose()
    }
}

# True once the program has ended; false when the hand-off was cancelled.
function Wait-ProgramExit($Settings) {
    $cancelled = [System.IO.Path]::Combine($Folder, 'cancelled')
    $deadline = (Get-Date).AddSeconds($ExitWaitSeconds)
    $process = $null
    try {
        $process = [System.Diagnostics.Process]::GetProcessById([int]$Settings.pid)
    } catch {
        return $true
    }
    try {
        while ((Get-Date) -lt $deadline) {
            if (Test-Path -LiteralPath $cancelled) {
                return $false
            }
            if ($process.WaitForExit($PollMilliseconds)) {
                return $true
            }
        }
    } finally {
        $process.Dispose()
    }
    throw 'the program did not end'
}

function Join-Relative([string]$Parent, [string]$Name) {
    if ([string]::IsNullOrEmpty($Parent)) {
        return $Name
    }
    return [System.IO.Path]::Combine($Parent, $Name)
}

# The release's folders and files relative to its root: parents before their contents, each
# folder's names in order, so that a replacement always runs the same way.
function Add-PlanEntries([string]$Root, [string]$Relative, $Plan) {
    $here = [System.IO.Path]::Combine($Root, $Relative)
    $files = [System.IO.Directory]::GetFiles($here)
    [Array]::Sort($files, [StringComparer]::Ordinal)
    foreach ($file in $files) {
        $Plan.Files.Add((Join-Relative $Relative ([System.IO.Path]::GetFileName($file))))
    }
    $folders = [System.IO.Directory]::GetDirectories($here)
    [Array]::Sort($folders, [StringComparer]::Ordinal)
    foreach ($folder in $folders) {
        $name = Join-Relative $Relative ([System.IO.Path]::GetFileName($folder))
        $Plan.Folders.Add($name)
        Add-PlanEntries $Root $name $Plan
    }
}

function Get-ReplacementPlan([string]$Staging) {
    $plan = [pscustomobject]@{
        Folders = New-Object System.Collections.Generic.List[string]
        Files   = New-Object System.Collections.Generic.List[string]
    }
    Add-PlanEntries ([System.IO.Path]::GetFullPath($Staging)) '' $plan
    return $plan
}

function Test-Writable([string]$Path, [string]$What) {
    $probe = [System.IO.Path]::Combine($Path, '.pelvaro-probe-' + [Guid]::NewGuid().ToString('N'))
    try {
        [System.IO.File]::WriteAllBytes($probe, [byte[]]@())
        [System.IO.File]::Delete($probe)
    } catch {
        throw ($What + ' cannot be written: ' + $_.Exception.Message)
    }
}

# Refuses, before "ready", an installation that could not take every file of the release.
function Test-Targets([string]$Target, $Plan) {
    if (-not [System.IO.Directory]::Exists($Target)) {
        throw 'the installation is not a folder'
    }
    Test-Writable $Target 'the installation'
    foreach ($relative in $Plan.Folders) {
        $path = [System.IO.Path]::Combine($Target, $relative)
        if ([System.IO.File]::Exists($path)) {
            throw ('a file stands where a folder goes: ' + $relative)
        }
        if ([System.IO.Directory]::Exists($path)) {
            Test-Writable $path ('a folder (' + $relative + ')')
        }
    }
    foreach ($relative in $Plan.Files) {
        $path = [System.IO.Path]::Combine($Target, $relative)
        if ([System.IO.Directory]::Exists($path)) {
            throw ('a folder stands where a file goes: ' + $relative)
        }
        if ([System.IO.File]::Exists($path) -and
            ([System.IO.File]::GetAttributes($path) -band [System.IO.FileAttributes]::ReadOnly)) {
            throw ('a file cannot be replaced: ' + $relative)
        }
    }
}

# What a replacement has done so far, so that it can be undone: every file it replaces is kept
# in a folder inside the installation (a rename on the same volume) until the whole release is
# in.
$Replacement = [pscustomobject]@{
    Kept    = $null
    Made    = New-Object System.Collections.Generic.List[string]
    Moved   = New-Object System.Collections.Generic.List[string]
    Placed  = New-Object System.Collections.Generic.List[string]
    Pending = $null
}

function Invoke-Replacement([string]$Staging, [string]$Target, $Plan) {
    $kept = [System.IO.Path]::Combine($Target,
        '.pelvaro-replaced-' + [Guid]::NewGuid().ToString('N').Substring(0, 8))
    [System.IO.Directory]::CreateDirectory($kept) | Out-Null
    $Replacement.Kept = $kept
    foreach ($relative in $Plan.Folders) {
        $path = [System.IO.Path]::Combine($Target, $relative)
        if (-not [System.IO.Directory]::Exists($path)) {
            # Fails where a file has the folder's name.
            [System.IO.Directory]::CreateDirectory($path) | Out-Null
            $Replacement.Made.Add($path)
        }
    }
    foreach ($relative in $Plan.Files) {
        $destination = [System.IO.Path]::Combine($Target, $relative)
        if ([System.IO.Directory]::Exists($destination)) {
            throw ('a folder stands where a file goes: ' + $relative)
        }
        $Replacement.Pending = $destination + '.pelvaro-new'
        [System.IO.File]::Copy([System.IO.Path]::Combine($Staging, $relative),
            $Replacement.Pending, $true)
        if ([System.IO.File]::Exists($destination)) {
            $saved = [System.IO.Path]::Combine($kept, $relative)
            [System.IO.Directory]::CreateDirectory([System.IO.Path]::GetDirectoryName($saved)) |
                Out-Null
            [System.IO.File]::Move($destination, $saved)
            $Replacement.Moved.Add($relative)
        }
        [System.IO.File]::Move($Replacement.Pending, $destination)
        $Replacement.Pending = $null
        $Replacement.Placed.Add($relative)
    }
}

function Remove-Kept {
    if ($null -ne $Replacement.Kept -and [System.IO.Directory]::Exists($Replacement.Kept)) {
        try {
            [System.IO.Directory]::Delete($Replacement.Kept, $true)
        } catch {
            Write-Log ('could not remove ' + $Replacement.Kept + ': ' + $_.Exception.Message)
        }
    }
}

# Puts back what was replaced; logs what could not be undone, and then keeps the replaced files.
function Undo-Replacement([string]$Target) {
    $problems = 0
    if ($null -ne $Replacement.Pending -and [System.IO.File]::Exists($Replacement.Pending)) {
        try {
            [System.IO.File]::Delete($Replacement.Pending)
        } catch {
            Write-Log ('could not undo: ' + $_.Exception.Message)
            $problems++
        }
    }
    for ($i = $Replacement.Placed.Count - 1; $i -ge 0; $i--) {
        try {
            [System.IO.File]::Delete([System.IO.Path]::Combine($Target, $Replacement.Placed[$i]))
        } catch {
            Write-Log ('could not undo: ' + $_.Exception.Message)
            $problems++
        }
    }
    for ($i = $Replacement.Moved.Count - 1; $i -ge 0; $i--) {
        $relative = $Replacement.Moved[$i]
        try {
            [System.IO.File]::Move([System.IO.Path]::Combine($Replacement.Kept, $relative),
                [System.IO.Path]::Combine($Target, $relative))
        } catch {
            Write-Log ('could not undo: ' + $_.Exception.Message)
            $problems++
        }
    }
    for ($i = $Replacement.Made.Count - 1; $i -ge 0; $i--) {
        try {
            [System.IO.Directory]::Delete($Replacement.Made[$i])
        } catch {
            Write-Log ('could not undo: ' + $_.Exception.Message)
            $problems++
        }
    }
    if ($problems -eq 0) {
        Remove-Kept
        Write-Log 'put the installation back as it was'
    }
}

function Start-Program([string]$Target) {
    $program = [System.IO.Path]::Combine($Target, $Executable)
    if ([System.IO.File]::Exists($program)) {
        $start = New-Object System.Diagnostics.ProcessStartInfo
        $start.FileName = $program
        $start.WorkingDirectory = $Target
        $start.UseShellExecute = $true
        $started = [System.Diagnostics.Process]::Start($start)
        if ($null -ne $started) {
            $started.Dispose()
        }
    }
}

try {
    $settings = Read-Config
    Write-Status 'phase' 'verifying'
    Test-Archive $settings
    Write-Status 'phase' 'extracting'
    $staging = [System.IO.Path]::Combine($Folder, 'staging')
    Expand-Release $settings $staging
    $plan = Get-ReplacementPlan $staging
    Test-Targets $settings.target $plan
    Write-Status 'phase' 'waiting'
    Write-Status 'ready' 'ready'
    if (-not (Wait-ProgramExit $settings)) {
        Write-Log 'cancelled by the program'
        exit 0
    }
} catch {
    Write-Log ('failed: ' + $_.Exception.Message)
    Set-Failed
    exit 1
}

# From here on the program has ended: whatever happens, a program is started again.
$installed = $false
try {
    Invoke-Replacement $staging $settings.target $plan
    Remove-Kept
    $installed = $true
} catch {
    Write-Log ('failed: ' + $_.Exception.Message)
    Undo-Replacement $settings.target
}
if ($installed) {
    Write-Log ('installed ' + $settings.versionName + ' (' + $settings.versionCode + ')')
} else {
    Set-Failed
}
try {
    Start-Program $settings.target
} catch {
    Write-Log ('could not start the program: ' + $_.Exception.Message)
}
if ($installed) {
    exit 0
}
exit 1
